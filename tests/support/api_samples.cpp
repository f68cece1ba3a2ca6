// SPDX-License-Identifier: MIT
#include "api_samples.h"

#include <cstring>

#include "tavo_api.h"
#include "tavo_api_table.h"
#include "tavo_pack.h"

namespace tavo_test {
namespace {

// A text field: the text, cut to leave room for its NUL. The field is zero.
void put_text(char *field, std::size_t width, const char *text) {
  // strncpy writes no NUL when the text fills all width - 1 bytes, and the last byte is never
  // touched here. The terminator is then the zero already in the field, so the record must be
  // zeroed before this call.
  std::strncpy(field, text, width - 1);
}

// Consecutive values make a misplaced or dropped element visible: n = 3 and first = 10 give 10,
// 11, 12. The caller keeps n within the array, as nothing here checks it.
void fill_ints(int *a, std::size_t n, int first) {
  for (std::size_t i = 0; i < n; ++i) a[i] = first + static_cast<int>(i);
}

// A parameter block in full: six rows of 255 characters and their NULs.
void fill_param_block(char (&block)[TAVO_PARAM_BLOCK_LEN]) {
  std::memset(block, 'p', sizeof block);
  // Each pass ends row i at its last byte. With rows of 256 the NULs land at offsets 255, 511 and
  // so on up to 1535, the last byte of the block.
  for (int i = 1; i <= TAVO_MAX_PARAMS; ++i) block[i * TAVO_VALUE_LEN - 1] = '\0';
}

// The search stops at width, so a field without a NUL is reported rather than read past its end,
// as strlen would do.
bool terminated(const char *field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

// The answer rule of a number whose answer holds no count and no text.
const char *no_fault(const api_resp &) {
  return nullptr;
}

// Each row is the number, the busy request and response, up to two seed requests, up to two seed
// responses, and the answer rule. The lambdas capture nothing, so they convert to plain function
// pointers and the table can be constexpr. A seed array given one entry has nullptr in the second,
// which the seed loops skip.
constexpr ApiSamples kSamples[] = {
    {TAVO_API_INIT,
     [](api_req &r) { put_text(r.api_req_u.mi.libtavo_version, TAVO_VERSION_LEN, "10.0.727.65"); },
     [](api_resp &r) { r.api_resp_u.status = TAVO_STATUS_SUCCESS; },
     {[](api_req &r) {
        put_text(r.api_req_u.mi.libtavo_version, TAVO_VERSION_LEN, TAVO_LIBRARY_VERSION);
      },
      [](api_req &r) {
        put_text(r.api_req_u.mi.hierarchy, TAVO_HIERARCHY_LEN, "storage");
        put_text(r.api_req_u.mi.libtavo_version, TAVO_VERSION_LEN, TAVO_LIBRARY_VERSION);
      }},
     {[](api_resp &r) { r.api_resp_u.status = TAVO_STATUS_SUCCESS; },
      [](api_resp &r) { r.api_resp_u.status = TAVO_STATUS_VERSION_MISMATCH; }},
     no_fault},
    {TAVO_API_GET_NODE_TAG,
     [](api_req &r) {
       // The assignment replaces the whole body and leaves the name zeroed, so the text has to be
       // put in afterwards; the other order would wipe it.
       r.api_req_u.gnt = {7, {}, 2};
       put_text(r.api_req_u.gnt.name, TAVO_NAME_LEN, "ipv4_address");
     },
     [](api_resp &r) {
       r.api_resp_u.gnt = {43, 0};
     },
     {[](api_req &r) {
       r.api_req_u.gnt.parent = 1;
       put_text(r.api_req_u.gnt.name, TAVO_NAME_LEN, "port0");
       r.api_req_u.gnt.type = 2;
     }},
     {[](api_resp &r) {
       r.api_resp_u.gnt = {5, TAVO_STATUS_SUCCESS};
     }},
     no_fault},
    {TAVO_API_GET_NODE_NAME,
     [](api_req &r) {
       r.api_req_u.gnn = {42, 1};
     },
     [](api_resp &r) { put_text(r.api_resp_u.gnn.name, TAVO_NAME_LEN, "ipv4_address"); },
     {[](api_req &r) {
       r.api_req_u.gnn = {2, 1};
     }},
     {[](api_resp &r) {
       std::memset(r.api_resp_u.gnn.name, 'n', TAVO_NAME_LEN);  // no terminator at all
     }},
     [](const api_resp &r) -> const char * {
       // The seed response above breaks this rule on purpose: its name is 'n' in every byte.
       return terminated(r.api_resp_u.gnn.name, TAVO_NAME_LEN) ? nullptr : "the name has no NUL";
     }},
    {TAVO_API_GET_CHILD_TAGS,
     [](api_req &r) {
       r.api_req_u.gct = {42, 0};
     },
     [](api_resp &r) {
       // The busy answer fills the array to capacity and sets the count to match, with tags
       // running up from 100.
       fill_ints(r.api_resp_u.gct.tags, TAVO_MAX_CHILD_TAGS, 100);
       r.api_resp_u.gct.count = TAVO_MAX_CHILD_TAGS;
     },
     {[](api_req &r) {
       r.api_req_u.gct = {1, 7};
     }},
     {[](api_resp &r) {
        fill_ints(r.api_resp_u.gct.tags, 3, 10);
        r.api_resp_u.gct.count = 3;
      },
      [](api_resp &r) { r.api_resp_u.gct.count = 0x80000000u; }},
     [](const api_resp &r) -> const char * {
       // Only the upper bound is tested. The second seed, with a count of 0x80000000, is the edge
       // meant for this rule.
       return r.api_resp_u.gct.count <= TAVO_MAX_CHILD_TAGS ? nullptr
                                                            : "more child tags than the array";
     }},
    {TAVO_API_GET_PARAM_INFO,
     [](api_req &r) { r.api_req_u.gpi = {42}; },
     [](api_resp &r) {
       r.api_resp_u.gpi.count = TAVO_MAX_PARAMS;
       // The letters cycle through the whole buffer, so byte 25 is 'z' and byte 26 is 'a' again.
       // This is bulk text with no NUL, not packed records; the seed below holds real ones.
       for (std::size_t i = 0; i < sizeof r.api_resp_u.gpi.param_info; ++i)
         r.api_resp_u.gpi.param_info[i] = static_cast<char>('a' + i % 26);
     },
     {[](api_req &r) { r.api_req_u.gpi = {12}; }},
     {[](api_resp &r) {
        // The braces zero the whole structure. put_text relies on that, and the fields of the
        // second parameter that are not set below stay zero.
        TAVO_param_info info{};
        info.param_count = 2;
        info.params[0].mandatory = 1;
        put_text(info.params[0].param_name, TAVO_NAME_LEN, "address");
        put_text(info.params[0].param_desc, TAVO_DESC_LEN, "target address");
        info.params[0].datatype = 3;
        info.params[0].minval = -1;
        info.params[0].maxval = 65535;
        put_text(info.params[1].param_name, TAVO_NAME_LEN, "port");
        put_text(info.params[1].list, TAVO_VALUE_LEN, "3260,3261");
        // The count comes from the packer's return value, so it agrees with what was written into
        // param_info.
        r.api_resp_u.gpi.count = tavo::pack_param_records(info, r.api_resp_u.gpi.param_info);
      },
      [](api_resp &r) { r.api_resp_u.gpi.count = 9; }},
     [](const api_resp &r) -> const char * {
       // Read as an int, so a count with its top bit set turns negative and fails the lower bound.
       // The seed with 9 fails the upper one.
       int n = r.api_resp_u.gpi.count;
       return n >= 0 && n <= TAVO_MAX_PARAMS ? nullptr : "a parameter count outside 0 .. 6";
     }},
    {TAVO_API_GET_PARENT_TAG,
     [](api_req &r) { r.api_req_u.gpt = {42}; },
     [](api_resp &r) {
       r.api_resp_u.gpt = {0, 7};
     },
     {[](api_req &r) { r.api_req_u.gpt = {3}; }},
     {[](api_resp &r) {
       // The status is the first member here and the tag the second, the reverse of the node tag
       // answer above.
       r.api_resp_u.gpt = {TAVO_STATUS_INVALID_VALUE, 1};
     }},
     no_fault},
    {TAVO_API_GET_PROPERTY_VAL,
     [](api_req &r) {
       r.api_req_u.gpv = {7, 42};
     },
     [](api_resp &r) {
       put_text(r.api_resp_u.gpv.val, TAVO_VALUE_LEN, "192.168.1.7");
       r.api_resp_u.gpv.len = 11;
     },
     {[](api_req &r) {
       r.api_req_u.gpv = {2, 4};
     }},
     {[](api_resp &r) {
        put_text(r.api_resp_u.gpv.val, TAVO_VALUE_LEN, "1500");
        r.api_resp_u.gpv.len = 4;
      },
      [](api_resp &r) { std::memset(r.api_resp_u.gpv.val, 'v', TAVO_VALUE_LEN); }},
     [](const api_resp &r) -> const char * {
       // Only the terminator is checked; len is not compared with the text. The second seed, all
       // 'v', is the one that breaks this.
       return terminated(r.api_resp_u.gpv.val, TAVO_VALUE_LEN) ? nullptr : "the value has no NUL";
     }},
    {TAVO_API_SET_PROPERTY_VAL,
     [](api_req &r) {
       // The body is assigned first because the empty braces clear val. The final 11 is the length
       // of the text put in next, without its NUL.
       r.api_req_u.spv = {7, 42, {}, 11};
       put_text(r.api_req_u.spv.val, TAVO_VALUE_LEN, "192.168.1.7");
     },
     [](api_resp &r) { r.api_resp_u.spv = {0}; },
     {[](api_req &r) {
       r.api_req_u.spv = {2, 4, {}, 4};
       put_text(r.api_req_u.spv.val, TAVO_VALUE_LEN, "9000");
     }},
     {[](api_resp &r) { r.api_resp_u.spv = {TAVO_STATUS_READONLY}; }},
     no_fault},
    {TAVO_API_GET_NODE_DESCRIPTION,
     [](api_req &r) { r.api_req_u.gnd = {42}; },
     [](api_resp &r) {
       TAVO_node_info &n = r.api_resp_u.gnd.node_info;
       // Filling one byte short keeps the last byte of the zeroed record as the terminator, for
       // the longest description the rule below accepts.
       std::memset(n.node_desc, 'd', TAVO_DESC_LEN - 1);
       n.node_type = 2;
       n.data_type = 3;
       n.minval = 0;
       n.maxval = 65535;
     },
     {[](api_req &r) { r.api_req_u.gnd = {4}; }},
     {[](api_resp &r) {
       TAVO_node_info &n = r.api_resp_u.gnd.node_info;
       // The last character is a single byte above 0x7F, so the corpus holds non-ASCII text. A hex
       // escape takes in every hex digit that follows, so any text after it needs a separate
       // literal.
       put_text(n.node_desc, TAVO_DESC_LEN, "MTU of the port \xe9");
       n.node_type = 2;
       n.data_type = 0xE9;
       n.minval = 68;
       n.maxval = 9000;
     }},
     [](const api_resp &r) -> const char * {
       return terminated(r.api_resp_u.gnd.node_info.node_desc, TAVO_DESC_LEN)
                  ? nullptr
                  : "the description has no NUL";
     }},
    {TAVO_API_DO_ACTION,
     [](api_req &r) {
       r.api_req_u.da = {7, 43, 1, {}};
       fill_param_block(r.api_req_u.da.params);
     },
     [](api_resp &r) { fill_ints(r.api_resp_u.da.tavo_new_tags, TAVO_MAX_NEW_TAGS, 1000); },
     {[](api_req &r) {
       r.api_req_u.da = {2, 12, 1, {}};
       // Two values lie back to back, each with its own NUL: 9 bytes for the address, then "3260"
       // at offset 9. put_text would stop at the first NUL, hence memcpy with an explicit 17 (9 +
       // 8). The literal is split because \0 followed directly by 3 and 2 would be read as the one
       // octal escape \032.
       std::memcpy(r.api_req_u.da.params,
                   "10.0.0.1\0"
                   "3260\0\0\0\0",
                   17);
     }},
     {[](api_resp &r) { fill_ints(r.api_resp_u.da.tavo_new_tags, TAVO_MAX_NEW_TAGS, 0); }},
     no_fault},
    {TAVO_API_GET_VALID_INSTANCES,
     [](api_req &r) {
       r.api_req_u.gvi.parent = 7;
       put_text(r.api_req_u.gvi.name, TAVO_NAME_LEN, "port");
     },
     [](api_resp &r) {
       r.api_resp_u.gvi.count = TAVO_MAX_INSTANCES;
       fill_ints(r.api_resp_u.gvi.instance_array, TAVO_MAX_INSTANCES, 0);
     },
     {[](api_req &r) {
       r.api_req_u.gvi.parent = 1;
       put_text(r.api_req_u.gvi.name, TAVO_NAME_LEN, "port");
     }},
     {[](api_resp &r) {
       r.api_resp_u.gvi.count = 2;
       fill_ints(r.api_resp_u.gvi.instance_array, 2, 0);
     }},
     [](const api_resp &r) -> const char * {
       // As with the parameter count, the int makes an oversized unsigned count negative, so both
       // ends are tested.
       int n = r.api_resp_u.gvi.count;
       return n >= 0 && n <= TAVO_MAX_INSTANCES ? nullptr : "more instances than the array";
     }},
    {TAVO_API_GET_PERSISTENT_NODES,
     [](api_req &r) { r.api_req_u.gpn = {TAVO_MAX_PERSISTENT}; },
     [](api_resp &r) {
       fill_ints(r.api_resp_u.gpn.gtags, TAVO_MAX_PERSISTENT, 5000);
       r.api_resp_u.gpn.count = TAVO_MAX_PERSISTENT;
     },
     {[](api_req &r) { r.api_req_u.gpn = {2048}; }},
     {[](api_resp &r) {
        r.api_resp_u.gpn.gtags[0] = 12;
        r.api_resp_u.gpn.count = 1;
      },
      [](api_resp &r) { r.api_resp_u.gpn.count = 5000; }},
     [](const api_resp &r) -> const char * {
       return r.api_resp_u.gpn.count <= TAVO_MAX_PERSISTENT
                  ? nullptr
                  : "more persistent nodes than the array";
     }},
    {TAVO_API_GET_PERSISTENCE_INFO,
     [](api_req &r) { r.api_req_u.gperi = {42}; },
     [](api_resp &r) {
       r.api_resp_u.gperi.context = 7;
       r.api_resp_u.gperi.action = 43;
       fill_param_block(r.api_resp_u.gperi.param_info);
     },
     {[](api_req &r) { r.api_req_u.gperi = {12}; }},
     {[](api_resp &r) {
        r.api_resp_u.gperi.context = 2;
        r.api_resp_u.gperi.action = 12;
        // The empty third row before "x" gives the packer a gap between values, not just trailing
        // empty rows.
        char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {"10.0.0.1", "3260", "", "x", "", ""};
        tavo::pack_param_block(rows, r.api_resp_u.gperi.param_info);
      },
      [](api_resp &r) { std::memset(r.api_resp_u.gperi.param_info, 'p', TAVO_PARAM_BLOCK_LEN); }},
     no_fault},
    {TAVO_API_REFRESH_GROUP,
     [](api_req &r) { r.api_req_u.rg = {7}; },
     [](api_resp &r) { r.api_resp_u.rg = {0}; },
     {[](api_req &r) { r.api_req_u.rg = {2}; }},
     {[](api_resp &r) { r.api_resp_u.rg = {TAVO_STATUS_IN_USE}; }},
     no_fault},
    {TAVO_API_GET_LAST_STATUS,
     [](api_req &) {},  // the body is one unused char unit
     [](api_resp &r) {
       put_text(r.api_resp_u.gls.last_status_string, TAVO_STATUS_STRING_LEN, "Success");
     },
     {[](api_req &) {}},
     {[](api_resp &r) {
       r.api_resp_u.gls.last_status_code = TAVO_STATUS_VALUE_OUT_OF_RANGE;
       put_text(r.api_resp_u.gls.last_status_string, TAVO_STATUS_STRING_LEN, "value out of range");
     }},
     [](const api_resp &r) -> const char * {
       TAVO_status_t code = r.api_resp_u.gls.last_status_code;
       // This code is data inside the answer, checked against the full status table;
       // answer_fault() checks the answer's own status against a different limit.
       if (code < 0 || code >= TAVO_STATUS_COUNT) return "a last status code outside the table";
       return terminated(r.api_resp_u.gls.last_status_string, TAVO_STATUS_STRING_LEN)
                  ? nullptr
                  : "the last status text has no NUL";
     }},
};

// api_samples() indexes this array with the position from the library's table, so a missing or
// misplaced row would hand out another number's samples. This stops the build instead.
static_assert(tavo::api::matches_table(kSamples), "one row per api number, in the table's order");

api_req zero_request(int api) {
  api_req r;
  // memset clears every byte, padding and all union members included, whereas empty braces would
  // initialize only the union's first member. The fills count on it for their NULs and for the
  // fields they leave alone.
  std::memset(&r, 0, sizeof r);
  r.api_number = api;
  return r;
}

std::unique_ptr<api_resp> zero_response(int api) {
  auto r = std::make_unique<api_resp>();
  std::memset(r.get(), 0, sizeof *r);
  r->api_number = api;
  return r;
}

}  // namespace

const ApiSamples *api_samples(int api_number) {
  // find() comes first, so the index is taken only for a number in the table. The pointer refers
  // to static data: it stays valid and the caller does not free it.
  return tavo::api::find(api_number) ? &kSamples[tavo::api::index_of(api_number)] : nullptr;
}

api_req busy_request(int api) {
  api_req r = zero_request(api);
  // The row is used without a null check, so api must be a number in the table.
  api_samples(api)->busy_request(r);
  return r;
}

std::unique_ptr<api_resp> busy_response(int api) {
  auto r = zero_response(api);
  api_samples(api)->busy_response(*r);
  return r;
}

std::vector<api_req> seed_requests() {
  std::vector<api_req> out;
  // A null fill is skipped before a record is added, so it leaves no blank entry. Each record is
  // filled in place through the reference from emplace_back, before the next insertion can move
  // the elements.
  for (const ApiSamples &row : kSamples)
    for (RequestFill fill : row.seed_requests)
      if (fill) fill(out.emplace_back(zero_request(row.number)));
  return out;
}

std::vector<std::unique_ptr<api_resp>> seed_responses() {
  std::vector<std::unique_ptr<api_resp>> out;
  // The vector holds pointers, so the extra dereference reaches the record itself, which stays
  // where it is when the vector grows.
  for (const ApiSamples &row : kSamples)
    for (ResponseFill fill : row.seed_responses)
      if (fill) fill(*out.emplace_back(zero_response(row.number)));
  return out;
}

// The checks run from general to specific, and the first broken rule is returned. The row lookup
// must precede the status and row checks, which use its result without testing it again.
const char *answer_fault(const api_req &request, const api_resp &response) {
  if (response.api_number != request.api_number) return "an answer of another api number";
  const tavo::api::Row *row = tavo::api::find(response.api_number);
  if (!row) return "an answer to an api number outside 100 .. 114";
  auto frame = std::make_unique<char[]>(TAVO_RESPONSE_FRAME_SIZE);
  XDR xdrs;
  // The encoded bytes are thrown away; only success matters. The memory stream is bounded by the
  // frame size, so an answer that would overrun it makes the encoding fail.
  xdrmem_create(&xdrs, frame.get(), TAVO_RESPONSE_FRAME_SIZE, XDR_ENCODE);
  // XDR routines take a non-const pointer because the same routine also decodes; in encode mode
  // the record is only read.
  bool encoded = xdr_api_resp(&xdrs, const_cast<api_resp *>(&response));
  xdr_destroy(&xdrs);
  if (!encoded) return "an answer that does not encode into one response frame";
  // The status sits at a different place in each body, so the row supplies a function that returns
  // a pointer to it.
  TAVO_status_t status = *row->status(const_cast<api_resp &>(response));
  if (status < 0 || status >= TAVO_STATUS_CORE_LAST_ERROR) return "a status outside the library's";
  return api_samples(response.api_number)->answer_fault(response);
}

}  // namespace tavo_test
