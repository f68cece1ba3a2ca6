// make_seeds: writes the seed corpora of the fuzz targets into
// fuzz/corpus/<target>/. The frames are encoded by the library's own
// filters from records filled with plausible values, one or more per api
// number; the port files are the lines whose outcome the reader's rules fix.
// Run it from the fuzz build when a record or a rule changes:
//     build-fuzz/fuzz/fuzz_make_seeds fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tavo_api.h"
#include "tavo_pack.h"
#include "tree.h"

namespace fs = std::filesystem;

namespace {

void write_seed(const fs::path &dir, const std::string &name, const void *data, std::size_t size) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(out.good());
}

template <typename Record>
std::vector<unsigned char> encode(bool_t (*filter)(XDR *, Record *), Record &record,
                                  std::size_t frame_size) {
  std::vector<unsigned char> frame(frame_size);
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char *>(frame.data()), static_cast<u_int>(frame_size),
                XDR_ENCODE);
  FUZZ_CHECK(filter(&xdrs, &record));
  xdr_destroy(&xdrs);
  return frame;
}

void copy_text(char *field, std::size_t width, std::string_view text) {
  std::size_t n = text.size() < width - 1 ? text.size() : width - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// One request of each api number, with the fields a client would send.
std::vector<api_req> sample_requests() {
  std::vector<api_req> out;
  auto add = [&](int api) -> api_req & {
    out.emplace_back();
    std::memset(&out.back(), 0, sizeof(api_req));
    out.back().api_number = api;
    return out.back();
  };
  api_req &init = add(TAVO_API_INIT);
  copy_text(init.api_req_u.mi.libtavo_version, TAVO_VERSION_LEN, TAVO_LIBRARY_VERSION);
  api_req &init_h = add(TAVO_API_INIT);
  copy_text(init_h.api_req_u.mi.hierarchy, TAVO_HIERARCHY_LEN, "storage");
  copy_text(init_h.api_req_u.mi.libtavo_version, TAVO_VERSION_LEN, TAVO_LIBRARY_VERSION);
  api_req &gnt = add(TAVO_API_GET_NODE_TAG);
  gnt.api_req_u.gnt.parent = 1;
  copy_text(gnt.api_req_u.gnt.name, TAVO_NAME_LEN, "port0");
  gnt.api_req_u.gnt.type = 2;
  api_req &gnn = add(TAVO_API_GET_NODE_NAME);
  gnn.api_req_u.gnn.tag = 2;
  gnn.api_req_u.gnn.type = 1;
  api_req &gct = add(TAVO_API_GET_CHILD_TAGS);
  gct.api_req_u.gct.tag = 1;
  gct.api_req_u.gct.type = 7;
  add(TAVO_API_GET_PARAM_INFO).api_req_u.gpi.node = 12;
  add(TAVO_API_GET_PARENT_TAG).api_req_u.gpt.tag = 3;
  api_req &gpv = add(TAVO_API_GET_PROPERTY_VAL);
  gpv.api_req_u.gpv.parent = 2;
  gpv.api_req_u.gpv.tag = 4;
  api_req &spv = add(TAVO_API_SET_PROPERTY_VAL);
  spv.api_req_u.spv.parent = 2;
  spv.api_req_u.spv.tag = 4;
  copy_text(spv.api_req_u.spv.val, TAVO_VALUE_LEN, "9000");
  spv.api_req_u.spv.len = 4;
  add(TAVO_API_GET_NODE_DESCRIPTION).api_req_u.gnd.node = 4;
  api_req &da = add(TAVO_API_DO_ACTION);
  da.api_req_u.da.context_group_tag = 2;
  da.api_req_u.da.action = 12;
  da.api_req_u.da.flag = 1;
  std::memcpy(da.api_req_u.da.params,
              "10.0.0.1\0"
              "3260\0\0\0\0",
              17);
  api_req &gvi = add(TAVO_API_GET_VALID_INSTANCES);
  gvi.api_req_u.gvi.parent = 1;
  copy_text(gvi.api_req_u.gvi.name, TAVO_NAME_LEN, "port");
  add(TAVO_API_GET_PERSISTENT_NODES).api_req_u.gpn.count = 2048;
  add(TAVO_API_GET_PERSISTENCE_INFO).api_req_u.gperi.node = 12;
  add(TAVO_API_REFRESH_GROUP).api_req_u.rg.grp_tag = 2;
  add(TAVO_API_GET_LAST_STATUS);
  return out;
}

// One response of each api number, with a status and some results.
std::vector<std::unique_ptr<api_resp>> sample_responses() {
  std::vector<std::unique_ptr<api_resp>> out;
  auto add = [&](int api, TAVO_status_t status) -> api_resp & {
    out.push_back(std::make_unique<api_resp>());
    api_resp &r = *out.back();
    std::memset(&r, 0, sizeof r);
    r.api_number = api;
    r.api_resp_u.status = status;  // the first word of most bodies
    return r;
  };
  add(TAVO_API_INIT, TAVO_STATUS_SUCCESS);
  add(TAVO_API_INIT, TAVO_STATUS_VERSION_MISMATCH);
  api_resp &gnt = add(TAVO_API_GET_NODE_TAG, 0);
  gnt.api_resp_u.gnt.ret_node = 5;
  gnt.api_resp_u.gnt.status = TAVO_STATUS_SUCCESS;
  api_resp &gnn = add(TAVO_API_GET_NODE_NAME, 0);
  std::memset(gnn.api_resp_u.gnn.name, 'n', TAVO_NAME_LEN);  // no terminator at all
  gnn.api_resp_u.gnn.status = TAVO_STATUS_SUCCESS;
  api_resp &gct = add(TAVO_API_GET_CHILD_TAGS, 0);
  for (int i = 0; i < 3; ++i) gct.api_resp_u.gct.tags[i] = 10 + i;
  gct.api_resp_u.gct.count = 3;
  api_resp &gct_big = add(TAVO_API_GET_CHILD_TAGS, 0);
  gct_big.api_resp_u.gct.count = 0x80000000u;
  api_resp &gpi = add(TAVO_API_GET_PARAM_INFO, 0);
  TAVO_param_info info{};
  info.param_count = 2;
  info.params[0].mandatory = 1;
  copy_text(info.params[0].param_name, TAVO_NAME_LEN, "address");
  copy_text(info.params[0].param_desc, TAVO_DESC_LEN, "target address");
  info.params[0].datatype = 3;
  info.params[0].minval = -1;
  info.params[0].maxval = 65535;
  copy_text(info.params[1].param_name, TAVO_NAME_LEN, "port");
  copy_text(info.params[1].list, TAVO_VALUE_LEN, "3260,3261");
  gpi.api_resp_u.gpi.count = tavo::pack_param_records(info, gpi.api_resp_u.gpi.param_info);
  api_resp &gpi_many = add(TAVO_API_GET_PARAM_INFO, 0);
  gpi_many.api_resp_u.gpi.count = 9;
  api_resp &gpt = add(TAVO_API_GET_PARENT_TAG, TAVO_STATUS_INVALID_VALUE);
  gpt.api_resp_u.gpt.parent = 1;
  api_resp &gpv = add(TAVO_API_GET_PROPERTY_VAL, 0);
  copy_text(gpv.api_resp_u.gpv.val, TAVO_VALUE_LEN, "1500");
  gpv.api_resp_u.gpv.len = 4;
  api_resp &gpv_full = add(TAVO_API_GET_PROPERTY_VAL, 0);
  std::memset(gpv_full.api_resp_u.gpv.val, 'v', TAVO_VALUE_LEN);
  add(TAVO_API_SET_PROPERTY_VAL, TAVO_STATUS_READONLY);
  api_resp &gnd = add(TAVO_API_GET_NODE_DESCRIPTION, 0);
  copy_text(gnd.api_resp_u.gnd.node_info.node_desc, TAVO_DESC_LEN, "MTU of the port \xe9");
  gnd.api_resp_u.gnd.node_info.node_type = 2;
  gnd.api_resp_u.gnd.node_info.data_type = 0xE9;
  gnd.api_resp_u.gnd.node_info.minval = 68;
  gnd.api_resp_u.gnd.node_info.maxval = 9000;
  api_resp &da = add(TAVO_API_DO_ACTION, 0);
  for (int i = 0; i < TAVO_MAX_NEW_TAGS; ++i) da.api_resp_u.da.tavo_new_tags[i] = i;
  api_resp &gvi = add(TAVO_API_GET_VALID_INSTANCES, 0);
  gvi.api_resp_u.gvi.count = 2;
  gvi.api_resp_u.gvi.instance_array[0] = 0;
  gvi.api_resp_u.gvi.instance_array[1] = 1;
  api_resp &gpn = add(TAVO_API_GET_PERSISTENT_NODES, 0);
  gpn.api_resp_u.gpn.gtags[0] = 12;
  gpn.api_resp_u.gpn.count = 1;
  api_resp &gpn_big = add(TAVO_API_GET_PERSISTENT_NODES, 0);
  gpn_big.api_resp_u.gpn.count = 5000;
  api_resp &gperi = add(TAVO_API_GET_PERSISTENCE_INFO, 0);
  gperi.api_resp_u.gperi.context = 2;
  gperi.api_resp_u.gperi.action = 12;
  char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {"10.0.0.1", "3260", "", "x", "", ""};
  tavo::pack_param_block(rows, gperi.api_resp_u.gperi.param_info);
  api_resp &gperi_long = add(TAVO_API_GET_PERSISTENCE_INFO, 0);
  std::memset(gperi_long.api_resp_u.gperi.param_info, 'p', TAVO_PARAM_BLOCK_LEN);
  add(TAVO_API_REFRESH_GROUP, TAVO_STATUS_IN_USE);
  api_resp &gls = add(TAVO_API_GET_LAST_STATUS, 0);
  gls.api_resp_u.gls.last_status_code = TAVO_STATUS_VALUE_OUT_OF_RANGE;
  copy_text(gls.api_resp_u.gls.last_status_string, TAVO_STATUS_STRING_LEN, "value out of range");
  return out;
}

// Port files: each line of the reader's rules as a file of its own, and a
// few files of several lines.
const std::vector<std::string> kPortFiles = {
    "TAVO_TCP_PORT=900\n",
    "TAVO_TCP_PORT = 900\n",
    "TAVO_TCP_PORT=900 and more words\n",
    "TAVO_TCP_PORT=0x384\n",
    "TAVO_TCP_PORT=010\n",
    "TAVO_TCP_PORT=+900\n",
    "TAVO_TCP_PORT=\t900\n",
    "#TAVO_TCP_PORT=900\n",
    "OLD_TAVO_TCP_PORTS=900\n",
    "TAVO_TCP_PORT=900",
    "TAVO_TCP_PORT=900\t\n",
    "TAVO_TCP_PORT=900\r\n",
    "TAVO_TCP_PORT=900x\n",
    "TAVO_TCP_PORT==900\n",
    "TAVO_TCP_PORT=0\nTAVO_TCP_PORT=-900\nTAVO_TCP_PORT=abc\n",
    "TAVO_TCP_PORT 900\n",
    "TAVO_TCP_PORT=\n",
    "TAVO_TCP_PORT=99999999999\n",
    "# the daemon's port\nHOST=127.0.0.1\nTAVO_TCP_PORT=4100\nTAVO_TCP_PORT=4200\n",
    std::string(250, 'x') + "TAVO_TCP_PORT=901\n",
    std::string(255, ' ') + "TAVO_TCP_PORT=902\n",
    std::string("TAVO_TCP_PORT=903\0junk\n", 23),
    "",
};

// The client target's call selector for each api number 100 .. 114 (see
// fuzz_client_calls.cpp); 100 has no request call of its own.
const unsigned char kCallOf[] = {0, 1, 2, 3, 11, 4, 7, 8, 5, 10, 6, 12, 13, 14, 0};

// Requests that reach the built-in tree's nodes: for each node the
// questions a client asks of its kind, and a change that the tree accepts.
std::vector<api_req> tree_requests() {
  std::vector<api_req> out;
  tavosim::TreeFile file = tavosim::load_tree(tavosim::builtin_tree_json(), "builtin.json");
  for (const auto &[tag, node] : file.tree.nodes()) {
    api_req r{};
    r.api_number = TAVO_API_GET_NODE_TAG;
    r.api_req_u.gnt.parent = node.parent;
    copy_text(r.api_req_u.gnt.name, TAVO_NAME_LEN, node.name);
    r.api_req_u.gnt.type = static_cast<int>(node.kind);
    out.push_back(r);
    r = api_req{};
    switch (node.kind) {
      case tavosim::Kind::group:
        r.api_number = TAVO_API_GET_CHILD_TAGS;
        r.api_req_u.gct.tag = tag;
        break;
      case tavosim::Kind::property:
        r.api_number = TAVO_API_SET_PROPERTY_VAL;
        r.api_req_u.spv.parent = node.parent;
        r.api_req_u.spv.tag = tag;
        copy_text(r.api_req_u.spv.val, TAVO_VALUE_LEN, node.value);
        r.api_req_u.spv.len = static_cast<int>(node.value.size());
        break;
      case tavosim::Kind::action:
        r.api_number = TAVO_API_DO_ACTION;
        r.api_req_u.da.context_group_tag = node.parent;
        r.api_req_u.da.action = tag;
        r.api_req_u.da.flag = 1;
        if (node.name == "AddTarget")
          std::memcpy(r.api_req_u.da.params,
                      "disk1\0"
                      "10.0.0.5\0"
                      "3260\0\0\0",
                      23);
        else if (node.name == "Ping")
          std::memcpy(r.api_req_u.da.params,
                      "10.0.0.1\0"
                      "3\0\0\0\0",
                      15);
        else if (node.name == "LoopbackTest")
          std::memcpy(r.api_req_u.da.params, "mac\0\0\0\0\0", 9);
        break;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  fs::path root = argc > 1 ? argv[1] : "fuzz/corpus";
  std::vector<api_req> requests = sample_requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto frame = encode(xdr_api_req, requests[i], TAVO_REQUEST_FRAME_SIZE);
    write_seed(root / "request_frame",
               "api" + std::to_string(requests[i].api_number) + "-" + std::to_string(i) + ".bin",
               frame.data(), frame.size());
  }
  std::vector<std::unique_ptr<api_resp>> responses = sample_responses();
  for (std::size_t i = 0; i < responses.size(); ++i) {
    auto frame = encode(xdr_api_resp, *responses[i], TAVO_RESPONSE_FRAME_SIZE);
    std::string name =
        "api" + std::to_string(responses[i]->api_number) + "-" + std::to_string(i) + ".bin";
    write_seed(root / "response_frame", name, frame.data(), frame.size());
  }
  // The client target: a selector word (the call answered, its own api
  // number, a buffer length of 255) before each response frame.
  for (std::size_t i = 0; i < responses.size(); ++i) {
    int api = responses[i]->api_number;
    if (api == TAVO_API_INIT) continue;  // no request call receives a handshake answer
    auto frame = encode(xdr_api_resp, *responses[i], TAVO_RESPONSE_FRAME_SIZE);
    std::vector<unsigned char> input = {kCallOf[api - TAVO_API_FIRST], 0, 0, 255};
    input.insert(input.end(), frame.begin(), frame.end());
    write_seed(root / "client_calls",
               "api" + std::to_string(api) + "-" + std::to_string(i) + ".bin", input.data(),
               input.size());
  }
  std::vector<api_req> handled = sample_requests();
  std::vector<api_req> more = tree_requests();
  handled.insert(handled.end(), more.begin(), more.end());
  for (std::size_t i = 0; i < handled.size(); ++i) {
    auto frame = encode(xdr_api_req, handled[i], TAVO_REQUEST_FRAME_SIZE);
    write_seed(root / "request_handler",
               "api" + std::to_string(handled[i].api_number) + "-" + std::to_string(i) + ".bin",
               frame.data(), frame.size());
  }
  std::string_view tree = tavosim::builtin_tree_json();
  write_seed(root / "tree_loader", "builtin.json", tree.data(), tree.size());
  // Groups nested to the loader's limit and one past it, for the fuzzer to
  // start from at the edge.
  for (int depth : {tavosim::kMaxDepth, tavosim::kMaxDepth + 1}) {
    std::string nested = R"({"nodes":[)";
    for (int i = 0; i < depth; ++i) nested += R"({"kind":"group","name":"g","children":[)";
    for (int i = 0; i < depth; ++i) nested += "]}";
    nested += "]}";
    write_seed(root / "tree_loader", "nested-" + std::to_string(depth) + ".json", nested.data(),
               nested.size());
  }
  for (std::size_t i = 0; i < kPortFiles.size(); ++i)
    write_seed(root / "port_file", "conf-" + std::to_string(i) + ".txt", kPortFiles[i].data(),
               kPortFiles[i].size());
  std::printf("seeds written under %s\n", root.c_str());
  return 0;
}
