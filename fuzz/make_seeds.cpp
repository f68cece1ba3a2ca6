// SPDX-License-Identifier: MIT
// make_seeds: writes the seed corpora of the fuzz targets into
// fuzz/corpus/<target>/. The frames are encoded by the library's own
// filters from records filled with plausible values, one or more per api
// number (the seed records of the support library's rows, api_samples.h,
// and requests reaching each node of the built-in tree); the port files are
// the lines whose outcome the reader's rules fix.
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

#include "api_samples.h"
#include "fuzz_check.h"
#include "tavo_api.h"
#include "tree_file.h"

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
  std::vector<api_req> requests = tavo_test::seed_requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto frame = encode(xdr_api_req, requests[i], TAVO_REQUEST_FRAME_SIZE);
    write_seed(root / "request_frame",
               "api" + std::to_string(requests[i].api_number) + "-" + std::to_string(i) + ".bin",
               frame.data(), frame.size());
  }
  std::vector<std::unique_ptr<api_resp>> responses = tavo_test::seed_responses();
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
  // The answer reader: a window byte, a piece byte (0: a byte at a time),
  // an api byte per request (101 + byte % 14), then the stream: answers of
  // three calls; the same with the second of another call's; the same cut
  // in the middle of the third.
  {
    const int calls[] = {TAVO_API_GET_PROPERTY_VAL, TAVO_API_GET_LAST_STATUS,
                         TAVO_API_GET_CHILD_TAGS};
    std::vector<unsigned char> stream;
    for (int api : calls) {
      for (const auto &r : responses) {
        if (r->api_number != api) continue;
        auto frame = encode(xdr_api_resp, *r, TAVO_RESPONSE_FRAME_SIZE);
        stream.insert(stream.end(), frame.begin(), frame.end());
        break;
      }
    }
    std::vector<unsigned char> head = {2, 0};  // a window of 1 + 2
    for (int api : calls) head.push_back(static_cast<unsigned char>(api - TAVO_API_GET_NODE_TAG));
    std::vector<unsigned char> input = head;
    input.insert(input.end(), stream.begin(), stream.end());
    write_seed(root / "answer_stream", "three.bin", input.data(), input.size());
    std::vector<unsigned char> other = input;
    tavo_fuzz::put_be32(other.data() + head.size() + TAVO_RESPONSE_FRAME_SIZE,
                        TAVO_API_GET_PARENT_TAG);
    write_seed(root / "answer_stream", "another-api.bin", other.data(), other.size());
    input.resize(head.size() + 2 * TAVO_RESPONSE_FRAME_SIZE + 5000);
    write_seed(root / "answer_stream", "cut.bin", input.data(), input.size());
  }
  std::vector<api_req> handled = tavo_test::seed_requests();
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
