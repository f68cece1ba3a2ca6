// SPDX-License-Identifier: MIT
// The XDR filters on memory: golden frames of every api number in both
// directions, the encoded sizes, char units, signed and unsigned counts,
// the envelope's range check, freeing, and the bulk path against the
// element-by-element path on streams without an inline buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tavo_frame.h"
#include "tavo_rpc.h"
#include "tavo_xdr_array.h"
#include "wire_bytes.h"

namespace {

using wire_test::Golden;
using wire_test::SameBytes;
using wire_test::TestStream;

constexpr u_int kReq = TAVO_REQUEST_FRAME_SIZE;    // 1560
constexpr u_int kResp = TAVO_RESPONSE_FRAME_SIZE;  // 16396

// ---- the three ways a stream can meet the filters --------------------------

enum class Path {
  kMemory,           // libtirpc memory stream, aligned: offers inline buffers
  kMemoryUnaligned,  // libtirpc memory stream at an odd address: no inline buffers
  kNoInline,         // our own stream with no x_inline at all
};

const char *PathName(Path p) {
  switch (p) {
    case Path::kMemory:
      return "Memory";
    case Path::kMemoryUnaligned:
      return "MemoryUnaligned";
    case Path::kNoInline:
      return "NoInline";
  }
  return "?";
}

// Runs `filter` over the `size` bytes at `frame` in direction `op` by way
// of `path`; the stream's final position goes to *pos.
template <typename F>
bool_t Through(Path path, uint8_t *frame, u_int size, xdr_op op, F filter, u_int *pos) {
  bool_t ok = FALSE;
  if (path == Path::kNoInline) {
    TestStream s(frame, size, op, false);
    ok = filter(s.xdr());
    *pos = s.pos();
    return ok;
  }
  std::vector<uint8_t> shifted;
  uint8_t *at = frame;
  if (path == Path::kMemoryUnaligned) {
    shifted.assign(size + 1, 0);
    at = shifted.data() + 1;
    std::memcpy(at, frame, size);
  }
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(at), size, op);
  ok = filter(&x);
  *pos = xdr_getpos(&x);
  XDR_DESTROY(&x);
  if (at != frame) std::memcpy(frame, at, size);
  return ok;
}

// ---- distinctive contents of the large fields ------------------------------

uint32_t ChildTag(size_t i) {
  return 0x40000000u + 3u * uint32_t(i);
}
uint32_t NewTag(size_t i) {
  return 0xFFFF0000u | uint32_t(i);
}  // negative ints
uint32_t Instance(size_t i) {
  return 0x00010001u * uint32_t(i);
}
uint32_t PersistentTag(size_t i) {
  return 0x12000000u + uint32_t(i);
}
uint8_t ActionParams(size_t i) {
  return uint8_t(7 * i + 1);
}
uint8_t ParamRecords(size_t i) {
  return uint8_t(13 * i + 5);
}
uint8_t StoredParams(size_t i) {
  return uint8_t(255 - i % 256);
}

template <size_t N>
void FillInts(int (&a)[N], uint32_t (*f)(size_t)) {
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<int>(f(i));
}
template <size_t N>
void FillBytes(char (&a)[N], uint8_t (*f)(size_t)) {
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<char>(f(i));
}
template <size_t N>
void SetText(char (&a)[N], const char *text) {
  std::strncpy(a, text, N);
}

const char kName34[] = "abcdefghijklmnopqrstuvwxyz01234567";  // 34 characters
static_assert(sizeof kName34 == 35);

// ---- golden frames -----------------------------------------------------------

struct FrameCase {
  const char *name;
  bool request;                         // request frame (1560) or response (16396)
  void (*fill)(api_req &, api_resp &);  // fills the record of its direction
  void (*expect)(Golden &);             // writes the expected frame field by field
};

const FrameCase kFrames[] = {
    // ---- handshake, as literal bytes ----
    {"Req100Init", true,
     [](api_req &q, api_resp &) {
       q.api_number = 100;
       SetText(q.api_req_u.mi.hierarchy, "");
       SetText(q.api_req_u.mi.libtavo_version, "10.0.727.65");
     },
     [](Golden &g) {
       g.raw({0x00, 0x00, 0x00, 0x64})                                         // api_number 100
           .raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})  // hierarchy ""
           .raw({'1', '0', '.', '0', '.', '7', '2', '7', '.', '6', '5', 0})    // version + NUL
           .opaque("", 88);  // rest of version: zero
       // 124 .. 1559: zero fill (1436 bytes)
     }},
    {"Resp100Status", false,
     [](api_req &, api_resp &r) {
       r.api_number = 100;
       r.api_resp_u.status = 2;
     },
     [](Golden &g) {
       g.raw({0x00, 0x00, 0x00, 0x64})      // api_number 100
           .raw({0x00, 0x00, 0x00, 0x02});  // status 2 (version mismatch)
       // 8 .. 16395: zero fill
     }},
    {"Req114Placeholder", true,
     [](api_req &q, api_resp &) {
       q.api_number = 114;
       q.api_req_u.placeholder = 0xE9;
     },
     [](Golden &g) {
       g.raw({0x00, 0x00, 0x00, 0x72})      // api_number 114
           .raw({0x00, 0x00, 0x00, 0xE9});  // placeholder: one char unit, not sign-extended
       // 8 .. 1559: zero fill
     }},
    {"Resp114LastStatus", false,
     [](api_req &, api_resp &r) {
       r.api_number = 114;
       r.api_resp_u.gls.status = 0;
       r.api_resp_u.gls.last_status_code = 13;
       SetText(r.api_resp_u.gls.last_status_string, "no loopback");
     },
     [](Golden &g) {
       g.raw({0x00, 0x00, 0x00, 0x72})                                       // api_number 114
           .raw({0x00, 0x00, 0x00, 0x00})                                    // status 0
           .raw({0x00, 0x00, 0x00, 0x0D})                                    // last_status_code 13
           .raw({'n', 'o', ' ', 'l', 'o', 'o', 'p', 'b', 'a', 'c', 'k', 0})  // text at 12
           .opaque("", 588);                                                 // rest of the 600
       // 612 .. 16395: zero fill
     }},

    // ---- requests 101 .. 113 ----
    {"Req101GetNodeTag", true,
     [](api_req &q, api_resp &) {
       q.api_number = 101;
       q.api_req_u.gnt.parent = 0x01020304;
       SetText(q.api_req_u.gnt.name, kName34);
       q.api_req_u.gnt.type = 5;
     },
     [](Golden &g) {
       g.u32(101)                // api_number
           .u32(0x01020304)      // parent
           .opaque(kName34, 35)  // name at 8..41, NUL at 42, pad at 43
           .u32(5);              // type at 44
     }},
    {"Req102GetNodeName", true,
     [](api_req &q, api_resp &) {
       q.api_number = 102;
       q.api_req_u.gnn.tag = -2;
       q.api_req_u.gnn.type = 7;
     },
     [](Golden &g) { g.u32(102).u32(0xFFFFFFFE).u32(7); }},  // api, tag -2, type
    {"Req103GetChildTags", true,
     [](api_req &q, api_resp &) {
       q.api_number = 103;
       q.api_req_u.gct.tag = INT_MAX;
       q.api_req_u.gct.type = 0;
     },
     [](Golden &g) { g.u32(103).u32(0x7FFFFFFF).u32(0); }},  // api, tag, type
    {"Req104GetParamInfo", true,
     [](api_req &q, api_resp &) {
       q.api_number = 104;
       q.api_req_u.gpi.node = 0x0A0B0C0D;
     },
     [](Golden &g) { g.u32(104).u32(0x0A0B0C0D); }},  // api, node
    {"Req105GetParentTag", true,
     [](api_req &q, api_resp &) {
       q.api_number = 105;
       q.api_req_u.gpt.tag = 42;
     },
     [](Golden &g) { g.u32(105).u32(42); }},  // api, tag
    {"Req106GetPropertyVal", true,
     [](api_req &q, api_resp &) {
       q.api_number = 106;
       q.api_req_u.gpv.parent = 11;
       q.api_req_u.gpv.tag = 0x00FF00FF;
     },
     [](Golden &g) { g.u32(106).u32(11).u32(0x00FF00FF); }},  // api, parent, tag
    {"Req107SetPropertyVal", true,
     [](api_req &q, api_resp &) {
       q.api_number = 107;
       q.api_req_u.spv.parent = 1;
       q.api_req_u.spv.tag = 2;
       SetText(q.api_req_u.spv.val, "mtu=9000\xE9");
       q.api_req_u.spv.len = 9;
     },
     [](Golden &g) {
       g.u32(107)                        // api_number
           .u32(1)                       // parent
           .u32(2)                       // tag
           .opaque("mtu=9000\xE9", 256)  // val: opaque, bytes unchanged, no pad
           .u32(9);                      // len at 268
     }},
    {"Req108GetNodeDescription", true,
     [](api_req &q, api_resp &) {
       q.api_number = 108;
       q.api_req_u.gnd.node = 0x11223344;
     },
     [](Golden &g) { g.u32(108).u32(0x11223344); }},  // api, node
    {"Req109DoAction", true,
     [](api_req &q, api_resp &) {
       q.api_number = 109;
       q.api_req_u.da.context_group_tag = 3;
       q.api_req_u.da.action = 4;
       q.api_req_u.da.flag = 1;
       FillBytes(q.api_req_u.da.params, ActionParams);
     },
     [](Golden &g) {
       g.u32(109)                           // api_number
           .u32(3)                          // context_group_tag
           .u32(4)                          // action
           .u32(1)                          // flag
           .opaque_fn(1542, ActionParams);  // params 16..1557, pad 1558..1559: no zero fill
     }},
    {"Req110GetValidInstances", true,
     [](api_req &q, api_resp &) {
       q.api_number = 110;
       q.api_req_u.gvi.parent = -1;
       SetText(q.api_req_u.gvi.name, "port");
     },
     [](Golden &g) { g.u32(110).u32(0xFFFFFFFF).opaque("port", 35); }},  // api, parent, name
    {"Req111GetPersistentNodes", true,
     [](api_req &q, api_resp &) {
       q.api_number = 111;
       q.api_req_u.gpn.count = 2048;
     },
     [](Golden &g) { g.u32(111).u32(2048); }},  // api, count
    {"Req112GetPersistenceInfo", true,
     [](api_req &q, api_resp &) {
       q.api_number = 112;
       q.api_req_u.gperi.node = 0x55;
     },
     [](Golden &g) { g.u32(112).u32(0x55); }},  // api, node
    {"Req113RefreshGroup", true,
     [](api_req &q, api_resp &) {
       q.api_number = 113;
       q.api_req_u.rg.grp_tag = int(0x99887766u);
     },
     [](Golden &g) { g.u32(113).u32(0x99887766); }},  // api, grp_tag

    // ---- responses 101 .. 113 ----
    {"Resp101GetNodeTag", false,
     [](api_req &, api_resp &r) {
       r.api_number = 101;
       r.api_resp_u.gnt.ret_node = 0x0102;
       r.api_resp_u.gnt.status = 6;
     },
     [](Golden &g) { g.u32(101).u32(0x0102).u32(6); }},  // api, ret_node, status last
    {"Resp102GetNodeName", false,
     [](api_req &, api_resp &r) {
       r.api_number = 102;
       SetText(r.api_resp_u.gnn.name, "eth0");
       r.api_resp_u.gnn.status = 8;
     },
     [](Golden &g) {
       g.u32(102)               // api_number
           .opaque("eth0", 35)  // name 4..38, pad 39
           .u32(8);             // status at 40..43
     }},
    {"Resp103GetChildTags", false,
     [](api_req &, api_resp &r) {
       r.api_number = 103;
       r.api_resp_u.gct.status = 0;
       FillInts(r.api_resp_u.gct.tags, ChildTag);
       r.api_resp_u.gct.count = 0x80000000u;
     },
     [](Golden &g) {
       g.u32(103)                 // api_number
           .u32(0)                // status first
           .ints(1070, ChildTag)  // tags 8..4287
           .u32(0x80000000);      // count after the array, unsigned
     }},
    {"Resp104GetParamInfo", false,
     [](api_req &, api_resp &r) {
       r.api_number = 104;
       r.api_resp_u.gpi.status = 3;
       r.api_resp_u.gpi.count = 6;
       FillBytes(r.api_resp_u.gpi.param_info, ParamRecords);
     },
     [](Golden &g) {
       g.u32(104)                            // api_number
           .u32(3)                           // status
           .u32(6)                           // count before the data, signed
           .opaque_fn(11998, ParamRecords);  // param_info 12..12009, pad 12010..12011
     }},
    {"Resp105GetParentTag", false,
     [](api_req &, api_resp &r) {
       r.api_number = 105;
       r.api_resp_u.gpt.status = 0;
       r.api_resp_u.gpt.parent = 0x0BADF00D;
     },
     [](Golden &g) { g.u32(105).u32(0).u32(0x0BADF00D); }},  // api, status, parent
    {"Resp106GetPropertyVal", false,
     [](api_req &, api_resp &r) {
       r.api_number = 106;
       r.api_resp_u.gpv.status = 10;
       SetText(r.api_resp_u.gpv.val, "1000");
       r.api_resp_u.gpv.len = 4;
     },
     [](Golden &g) {
       g.u32(106)                // api_number
           .u32(10)              // status
           .opaque("1000", 256)  // val 8..263
           .u32(4);              // len at 264
     }},
    {"Resp107SetPropertyVal", false,
     [](api_req &, api_resp &r) {
       r.api_number = 107;
       r.api_resp_u.spv.status = 7;
     },
     [](Golden &g) { g.u32(107).u32(7); }},  // api, status
    {"Resp108GetNodeDescription", false,
     [](api_req &, api_resp &r) {
       r.api_number = 108;
       r.api_resp_u.gnd.status = 0;
       SetText(r.api_resp_u.gnd.node_info.node_desc, "Port \xE9");
       r.api_resp_u.gnd.node_info.node_type = 0xE9;
       r.api_resp_u.gnd.node_info.data_type = 3;
       r.api_resp_u.gnd.node_info.minval = -100;
       r.api_resp_u.gnd.node_info.maxval = INT_MAX;
     },
     [](Golden &g) {
       g.u32(108)                     // api_number
           .u32(0)                    // status
           .units("Port \xE9", 1698)  // node_desc 8..6799: one unit per char
           .u32(0xE9)                 // node_type at 6800
           .u32(3)                    // data_type at 6804
           .u32(0xFFFFFF9C)           // minval -100 at 6808
           .u32(0x7FFFFFFF);          // maxval at 6812
     }},
    {"Resp109DoAction", false,
     [](api_req &, api_resp &r) {
       r.api_number = 109;
       r.api_resp_u.da.status = 1;
       FillInts(r.api_resp_u.da.tavo_new_tags, NewTag);
     },
     [](Golden &g) {
       g.u32(109)                // api_number
           .u32(1)               // status
           .ints(4097, NewTag);  // tavo_new_tags 8..16395: no zero fill
     }},
    {"Resp110GetValidInstances", false,
     [](api_req &, api_resp &r) {
       r.api_number = 110;
       r.api_resp_u.gvi.status = 0;
       r.api_resp_u.gvi.count = -3;
       FillInts(r.api_resp_u.gvi.instance_array, Instance);
     },
     [](Golden &g) {
       g.u32(110)                  // api_number
           .u32(0)                 // status
           .u32(0xFFFFFFFD)        // count -3 before the array, signed
           .ints(1024, Instance);  // instance_array 12..4107
     }},
    {"Resp111GetPersistentNodes", false,
     [](api_req &, api_resp &r) {
       r.api_number = 111;
       r.api_resp_u.gpn.status = 4;
       FillInts(r.api_resp_u.gpn.gtags, PersistentTag);
       r.api_resp_u.gpn.count = 2048;
     },
     [](Golden &g) {
       g.u32(111)                      // api_number
           .u32(4)                     // status
           .ints(2048, PersistentTag)  // gtags 8..8199
           .u32(2048);                 // count after the array, unsigned
     }},
    {"Resp112GetPersistenceInfo", false,
     [](api_req &, api_resp &r) {
       r.api_number = 112;
       r.api_resp_u.gperi.status = 0;
       r.api_resp_u.gperi.context = 21;
       r.api_resp_u.gperi.action = 22;
       FillBytes(r.api_resp_u.gperi.param_info, StoredParams);
     },
     [](Golden &g) {
       g.u32(112)                           // api_number
           .u32(0)                          // status
           .u32(21)                         // context before action
           .u32(22)                         // action
           .opaque_fn(1542, StoredParams);  // param_info 16..1557, pad to 1559
     }},
    {"Resp113RefreshGroup", false,
     [](api_req &, api_resp &r) {
       r.api_number = 113;
       r.api_resp_u.rg.status = 9;
     },
     [](Golden &g) { g.u32(113).u32(9); }},  // api, status
};

void PrintTo(const FrameCase &c, std::ostream *os) {
  *os << c.name;
}
void PrintTo(Path p, std::ostream *os) {
  *os << PathName(p);
}

// Zeroed records (padding included) so that whole records compare.
struct Records {
  api_req req;
  api_resp resp;
  Records() { std::memset(static_cast<void *>(this), 0, sizeof *this); }
};

class GoldenFrame : public ::testing::TestWithParam<std::tuple<FrameCase, Path>> {};

// Encoding gives the golden frame byte for byte; decoding the golden frame
// gives the record back, so decode(encode(x)) == x as well.
TEST_P(GoldenFrame, EncodesAndDecodes) {
  const FrameCase &c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  const u_int frame_size = c.request ? kReq : kResp;
  auto in = std::make_unique<Records>();
  c.fill(in->req, in->resp);
  Golden g(frame_size);
  c.expect(g);

  std::vector<uint8_t> frame(frame_size, 0);
  u_int pos = 0;
  auto encode = [&](XDR *x) {
    return c.request ? xdr_api_req(x, &in->req) : xdr_api_resp(x, &in->resp);
  };
  ASSERT_TRUE(Through(path, frame.data(), frame_size, XDR_ENCODE, encode, &pos));
  EXPECT_EQ(pos, g.at()) << "envelope size";
  EXPECT_TRUE(SameBytes(frame.data(), g.bytes()));

  auto out = std::make_unique<Records>();
  std::vector<uint8_t> golden = g.bytes();
  auto decode = [&](XDR *x) {
    return c.request ? xdr_api_req(x, &out->req) : xdr_api_resp(x, &out->resp);
  };
  ASSERT_TRUE(Through(path, golden.data(), frame_size, XDR_DECODE, decode, &pos));
  EXPECT_EQ(pos, g.at()) << "decoding reads the envelope only, not the zero fill";
  EXPECT_EQ(0, std::memcmp(in.get(), out.get(), sizeof(Records)));
}

INSTANTIATE_TEST_SUITE_P(Wire, GoldenFrame,
                         ::testing::Combine(::testing::ValuesIn(kFrames),
                                            ::testing::Values(Path::kMemory, Path::kMemoryUnaligned,
                                                              Path::kNoInline)),
                         [](const auto &param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" +
                                  PathName(std::get<1>(param_info.param));
                         });

// A daemon that encodes every answer into one buffer zeroes only what the
// answer before wrote past this one's end. Whatever came before, a large
// answer or a small one or a refused api number, each frame is byte for
// byte what a fresh encoding makes: every ordered pair of answers.
TEST(ReusedResponseFrame, EachAnswerIsItsGoldenFrameWhateverCameBefore) {
  struct Answer {
    std::string name;
    std::unique_ptr<Records> record = std::make_unique<Records>();
    std::vector<uint8_t> frame;
    bool encodes = true;
  };
  std::vector<Answer> answers;
  for (const FrameCase &c : kFrames) {
    if (c.request) continue;
    Answer a{c.name};
    c.fill(a.record->req, a.record->resp);
    Golden g(kResp);
    c.expect(g);
    a.frame = g.bytes();
    answers.push_back(std::move(a));
  }
  Answer refused{"Refused99"};  // encodes its api number only, then fails
  refused.record->resp.api_number = 99;
  refused.frame.assign(kResp, 0x5A);
  ASSERT_FALSE(tavo::frame::encode_response(refused.record->resp,
                                            reinterpret_cast<char *>(refused.frame.data())));
  refused.encodes = false;
  answers.push_back(std::move(refused));

  for (const Answer &first : answers)
    for (const Answer &second : answers) {
      SCOPED_TRACE(first.name + " then " + second.name);
      std::vector<char> buf(kResp, 0);
      unsigned written = 0;
      for (const Answer *a : {&first, &second}) {
        EXPECT_EQ(a->encodes,
                  tavo::frame::encode_response_reusing(a->record->resp, buf.data(), written));
        ASSERT_TRUE(SameBytes(buf.data(), a->frame)) << a->name;
      }
    }
}

// ---- sizes -------------------------------------------------------------------

template <typename T, bool_t (*Filter)(XDR *, T *)>
u_int BodySize() {
  auto value = std::make_unique<T>();
  std::memset(static_cast<void *>(value.get()), 0, sizeof(T));
  std::vector<char> buf(65536);
  XDR x;
  xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
  EXPECT_TRUE(Filter(&x, value.get()));
  return xdr_getpos(&x);
}

template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
u_int EnvelopeSize(int api, u_int frame_size) {
  auto value = std::make_unique<Envelope>();
  std::memset(static_cast<void *>(value.get()), 0, sizeof(Envelope));
  value->api_number = api;
  std::vector<char> buf(frame_size);
  XDR x;
  xdrmem_create(&x, buf.data(), frame_size, XDR_ENCODE);
  EXPECT_TRUE(Filter(&x, value.get())) << "api " << api << " must fit its frame";
  return xdr_getpos(&x);
}

#define BODY(T) BodySize<T, xdr_##T>

struct SizeRow {
  int api;
  u_int (*request_body)();
  u_int request_body_size, request_envelope_size;
  u_int (*response_body)();
  u_int response_body_size, response_envelope_size;
};

TEST(WireSizes, EveryBodyAndEnvelope) {
  const SizeRow rows[] = {
      {100, BODY(tavo_init_req), 120, 124, BodySize<TAVO_status_t, xdr_TAVO_status_t>, 4, 8},
      {101, BODY(tavo_get_node_tag_req), 44, 48, BODY(tavo_get_node_tag_resp), 8, 12},
      {102, BODY(tavo_get_node_name_req), 8, 12, BODY(tavo_get_node_name_resp), 40, 44},
      {103, BODY(tavo_get_child_tags_req), 8, 12, BODY(tavo_get_child_tags_resp), 4288, 4292},
      {104, BODY(tavo_get_param_info_req), 4, 8, BODY(tavo_get_param_info_resp), 12008, 12012},
      {105, BODY(tavo_get_parent_tag_req), 4, 8, BODY(tavo_get_parent_tag_resp), 8, 12},
      {106, BODY(tavo_get_property_val_req), 8, 12, BODY(tavo_get_property_val_resp), 264, 268},
      {107, BODY(tavo_set_property_val_req), 268, 272, BODY(tavo_set_property_val_resp), 4, 8},
      {108, BODY(tavo_get_node_description_req), 4, 8, BODY(tavo_get_node_description_resp), 6812,
       6816},
      {109, BODY(tavo_do_action_req), 1556, 1560, BODY(tavo_do_action_resp), 16392, 16396},
      {110, BODY(tavo_get_valid_instances_req), 40, 44, BODY(tavo_get_valid_instances_resp), 4104,
       4108},
      {111, BODY(tavo_get_persistent_nodes_req), 4, 8, BODY(tavo_get_persistent_nodes_resp), 8200,
       8204},
      {112, BODY(tavo_get_persistence_info_req), 4, 8, BODY(tavo_get_persistence_info_resp), 1556,
       1560},
      {113, BODY(tavo_refresh_group_req), 4, 8, BODY(tavo_refresh_group_resp), 4, 8},
      {114, BodySize<unsigned char, tavo_xdr_char_unit>, 4, 8, BODY(tavo_get_last_status_resp), 608,
       612},
  };
  static_assert(sizeof rows / sizeof rows[0] == TAVO_API_LAST - TAVO_API_FIRST + 1);
  for (const SizeRow &r : rows) {
    SCOPED_TRACE("api " + std::to_string(r.api));
    EXPECT_EQ(r.request_body(), r.request_body_size);
    EXPECT_EQ((EnvelopeSize<api_req, xdr_api_req>(r.api, kReq)), r.request_envelope_size);
    EXPECT_EQ(r.response_body(), r.response_body_size);
    EXPECT_EQ((EnvelopeSize<api_resp, xdr_api_resp>(r.api, kResp)), r.response_envelope_size);
  }
  EXPECT_EQ((BODY(TAVO_node_info)()), 6808u);
  EXPECT_EQ((BODY(TAVO_param)()), 7972u);
  EXPECT_EQ((BODY(TAVO_param_info)()), 47836u);
}

// ---- single fields and records -------------------------------------------------

// A TAVO_node_info whose node_desc is "abc": three char units, 1695 zero
// units, then node_type, data_type, minval, maxval; 6808 bytes.
TEST(WireRecords, NodeInfoAbc) {
  TAVO_node_info n;
  std::memset(&n, 0, sizeof n);
  SetText(n.node_desc, "abc");
  n.node_type = 2;
  n.data_type = 4;
  n.minval = 1;
  n.maxval = 1000;
  Golden g(6808);
  g.raw({0x00, 0x00, 0x00, 0x61})     // 'a'
      .raw({0x00, 0x00, 0x00, 0x62})  // 'b'
      .raw({0x00, 0x00, 0x00, 0x63})  // 'c'
      .units("", 1695)                // the rest of node_desc: zero units
      .u32(2)                         // node_type
      .u32(4)                         // data_type
      .u32(1)                         // minval
      .u32(1000);                     // maxval
  ASSERT_EQ(g.at(), 6808u);
  for (Path path : {Path::kMemory, Path::kNoInline}) {
    SCOPED_TRACE(PathName(path));
    std::vector<uint8_t> out(6808, 0xAA);
    u_int pos = 0;
    ASSERT_TRUE(Through(
        path, out.data(), 6808, XDR_ENCODE, [&](XDR *x) { return xdr_TAVO_node_info(x, &n); },
        &pos));
    EXPECT_EQ(pos, 6808u);
    EXPECT_TRUE(SameBytes(out.data(), g.bytes()));
  }
}

// A char is one unit holding 0..255: 0xE9 goes out as 00 00 00 E9 (plain
// char is signed here), and FF FF FF E9 comes back as 0xE9.
TEST(WireRecords, CharUnitsAreUnsigned) {
  for (Path path : {Path::kMemory, Path::kMemoryUnaligned, Path::kNoInline}) {
    SCOPED_TRACE(PathName(path));
    TAVO_node_info n;
    std::memset(&n, 0, sizeof n);
    n.node_desc[0] = static_cast<char>(0xE9);  // vector element
    n.node_desc[1] = static_cast<char>(0x80);
    n.node_type = 0xE9;  // single char
    std::vector<uint8_t> buf(6808, 0);
    u_int pos = 0;
    ASSERT_TRUE(Through(
        path, buf.data(), 6808, XDR_ENCODE, [&](XDR *x) { return xdr_TAVO_node_info(x, &n); },
        &pos));
    const uint8_t e9[] = {0x00, 0x00, 0x00, 0xE9}, x80[] = {0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(0, std::memcmp(&buf[0], e9, 4)) << "node_desc[0]";
    EXPECT_EQ(0, std::memcmp(&buf[4], x80, 4)) << "node_desc[1]";
    EXPECT_EQ(0, std::memcmp(&buf[6792], e9, 4)) << "node_type";

    // The upper three bytes of a unit are ignored when decoding.
    const uint8_t ffe9[] = {0xFF, 0xFF, 0xFF, 0xE9}, ff41[] = {0xFF, 0xFF, 0xFF, 0x41};
    std::memcpy(&buf[0], ffe9, 4);
    std::memcpy(&buf[6792], ffe9, 4);
    std::memcpy(&buf[6796], ff41, 4);
    TAVO_node_info d;
    std::memset(&d, 0, sizeof d);
    ASSERT_TRUE(Through(
        path, buf.data(), 6808, XDR_DECODE, [&](XDR *x) { return xdr_TAVO_node_info(x, &d); },
        &pos));
    EXPECT_EQ(static_cast<unsigned char>(d.node_desc[0]), 0xE9);
    EXPECT_EQ(static_cast<unsigned char>(d.node_desc[1]), 0x80);
    EXPECT_EQ(d.node_type, 0xE9);
    EXPECT_EQ(d.data_type, 0x41);
  }
}

// The same four bytes 80 00 00 00 are the unsigned count 2147483648 in a
// child-tags response and the signed count -2147483648 in a valid-instances
// response; the status of a node-name response is bytes 40..43.
TEST(WireRecords, CountsAndStatusPositions) {
  auto r = std::make_unique<Records>();

  Golden gct(kResp);
  gct.u32(103).u32(0).ints(1070, ChildTag).raw({0x80, 0x00, 0x00, 0x00});
  std::vector<uint8_t> f = gct.bytes();
  u_int pos = 0;
  ASSERT_TRUE(Through(
      Path::kMemory, f.data(), kResp, XDR_DECODE, [&](XDR *x) { return xdr_api_resp(x, &r->resp); },
      &pos));
  EXPECT_EQ(r->resp.api_resp_u.gct.count, 2147483648u);

  Golden gvi(kResp);
  gvi.u32(110).u32(0).raw({0x80, 0x00, 0x00, 0x00});
  f = gvi.bytes();
  ASSERT_TRUE(Through(
      Path::kMemory, f.data(), kResp, XDR_DECODE, [&](XDR *x) { return xdr_api_resp(x, &r->resp); },
      &pos));
  EXPECT_EQ(r->resp.api_resp_u.gvi.count, INT_MIN);

  Golden gnn(kResp);
  gnn.u32(102).raw({0, 0, 0, 7}).opaque("", 32).raw({0x00, 0x00, 0x00, 0x0B});
  f = gnn.bytes();
  ASSERT_TRUE(Through(
      Path::kMemory, f.data(), kResp, XDR_DECODE, [&](XDR *x) { return xdr_api_resp(x, &r->resp); },
      &pos));
  EXPECT_EQ(r->resp.api_resp_u.gnn.status, 11) << "read from bytes 40..43";
  EXPECT_EQ(r->resp.api_resp_u.gnn.name[3], 7) << "bytes 4..7 are the name";
}

// A 34-character name in a node-tag request fills bytes 8..41, its NUL is
// byte 42 and byte 43 is padding; type follows at 44.
TEST(WireRecords, LongestNodeNameLayout) {
  auto r = std::make_unique<Records>();
  r->req.api_number = 101;
  SetText(r->req.api_req_u.gnt.name, kName34);
  r->req.api_req_u.gnt.type = 0x01020304;
  std::vector<uint8_t> f(kReq, 0xAA);  // the padding must be written as zero
  u_int pos = 0;
  ASSERT_TRUE(Through(
      Path::kMemory, f.data(), kReq, XDR_ENCODE, [&](XDR *x) { return xdr_api_req(x, &r->req); },
      &pos));
  EXPECT_EQ(0, std::memcmp(&f[8], kName34, 34));
  EXPECT_EQ(f[42], 0);
  EXPECT_EQ(f[43], 0);
  const uint8_t type[] = {1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(&f[44], type, 4));
}

// 47836 bytes do not fit a response frame, on either path.
TEST(WireRecords, ParamInfoDoesNotFitAFrame) {
  auto p = std::make_unique<TAVO_param_info>();
  std::memset(static_cast<void *>(p.get()), 0, sizeof *p);
  for (Path path : {Path::kMemory, Path::kNoInline}) {
    std::vector<uint8_t> buf(kResp);
    u_int pos = 0;
    EXPECT_FALSE(Through(
        path, buf.data(), kResp, XDR_ENCODE,
        [&](XDR *x) { return xdr_TAVO_param_info(x, p.get()); }, &pos))
        << PathName(path);
  }
}

// Parameter records round-trip with every byte value, and the bulk path
// gives the same bytes as the element-by-element path.
TEST(WireRecords, ParamInfoRoundTripsOnBothPaths) {
  auto p = std::make_unique<TAVO_param_info>();
  std::memset(static_cast<void *>(p.get()), 0, sizeof *p);
  p->param_count = 6;
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) {
    TAVO_param &q = p->params[i];
    q.mandatory = uint8_t(i);
    q.datatype = uint8_t(0xF0 + i);
    for (size_t k = 0; k < sizeof q.param_name; ++k) q.param_name[k] = char(k * 5 + i);
    for (size_t k = 0; k < sizeof q.param_desc; ++k) q.param_desc[k] = char(k * 11 + i);
    for (size_t k = 0; k < sizeof q.list; ++k) q.list[k] = char(255 - k);
    q.minval = -i;
    q.maxval = i << 24;
  }
  constexpr u_int kSize = 47836;
  std::vector<uint8_t> bulk(kSize), slow(kSize);
  u_int pos = 0;
  ASSERT_TRUE(Through(
      Path::kMemory, bulk.data(), kSize, XDR_ENCODE,
      [&](XDR *x) { return xdr_TAVO_param_info(x, p.get()); }, &pos));
  ASSERT_TRUE(Through(
      Path::kNoInline, slow.data(), kSize, XDR_ENCODE,
      [&](XDR *x) { return xdr_TAVO_param_info(x, p.get()); }, &pos));
  EXPECT_TRUE(SameBytes(bulk.data(), slow));
  for (Path path : {Path::kMemory, Path::kMemoryUnaligned, Path::kNoInline}) {
    auto d = std::make_unique<TAVO_param_info>();
    std::memset(static_cast<void *>(d.get()), 0, sizeof *d);
    ASSERT_TRUE(Through(
        path, bulk.data(), kSize, XDR_DECODE,
        [&](XDR *x) { return xdr_TAVO_param_info(x, d.get()); }, &pos));
    EXPECT_EQ(0, std::memcmp(p.get(), d.get(), sizeof *d)) << PathName(path);
  }
}

// ---- the bulk helpers themselves -------------------------------------------------

// Offered an inline buffer, a helper takes it once for the whole array;
// without one it goes element by element. Both give the same bytes.
TEST(WireBulk, InlineBufferTakenWhenOffered) {
  int tags[5] = {1, -1, INT_MIN, INT_MAX, 0x01020304};
  char text[3] = {'a', static_cast<char>(0xE9), 0};
  Golden g(32);
  g.u32(1).u32(0xFFFFFFFF).u32(0x80000000).u32(0x7FFFFFFF).u32(0x01020304);
  g.u32(0x61).u32(0xE9).u32(0);
  for (bool inline_on : {true, false}) {
    SCOPED_TRACE(inline_on ? "inline" : "no inline");
    std::vector<uint8_t> buf(32, 0xAA);
    TestStream s(buf.data(), 32, XDR_ENCODE, inline_on);
    ASSERT_TRUE(tavo_xdr_int_array(s.xdr(), tags, 5));
    ASSERT_TRUE(tavo_xdr_char_units(s.xdr(), text, 3));
    EXPECT_EQ(s.pos(), 32u);
    EXPECT_EQ(s.inline_calls(), inline_on ? 2 : 0);
    EXPECT_EQ(s.unit_calls(), inline_on ? 0 : 8);
    EXPECT_TRUE(SameBytes(buf.data(), g.bytes()));

    int tags_back[5] = {};
    char text_back[3] = {};
    TestStream d(buf.data(), 32, XDR_DECODE, inline_on);
    ASSERT_TRUE(tavo_xdr_int_array(d.xdr(), tags_back, 5));
    ASSERT_TRUE(tavo_xdr_char_units(d.xdr(), text_back, 3));
    EXPECT_EQ(0, std::memcmp(tags, tags_back, sizeof tags));
    EXPECT_EQ(0, std::memcmp(text, text_back, sizeof text));
  }
}

// What the path table relies on: libtirpc's memory stream offers inline
// buffers at an aligned address and none at an odd one.
TEST(WireBulk, MemoryStreamInlineDependsOnAlignment) {
  alignas(8) char buf[40] = {};
  XDR aligned, odd;
  xdrmem_create(&aligned, buf, 32, XDR_ENCODE);
  xdrmem_create(&odd, buf + 1, 32, XDR_ENCODE);
  EXPECT_NE(XDR_INLINE(&aligned, 16), nullptr);
  EXPECT_EQ(XDR_INLINE(&odd, 16), nullptr);
}

// Too little room fails on both paths, in both directions.
TEST(WireBulk, ShortStreamFails) {
  int tags[4] = {};
  char text[4] = {};
  for (bool inline_on : {true, false})
    for (xdr_op op : {XDR_ENCODE, XDR_DECODE}) {
      uint8_t buf[12] = {};
      TestStream a(buf, 12, op, inline_on);
      EXPECT_FALSE(tavo_xdr_int_array(a.xdr(), tags, 4));
      TestStream b(buf, 12, op, inline_on);
      EXPECT_FALSE(tavo_xdr_char_units(b.xdr(), text, 4));
    }
}

// ---- the envelope ------------------------------------------------------------------

// Api numbers outside 100..114 are refused after the number itself has
// been written or read, in both envelopes.
TEST(WireEnvelope, RefusesApiNumbersOutOfRange) {
  for (int api : {99, 115, -1, 0, INT_MIN, INT_MAX}) {
    SCOPED_TRACE("api " + std::to_string(api));
    auto r = std::make_unique<Records>();
    r->req.api_number = api;
    r->resp.api_number = api;
    const uint8_t be[] = {uint8_t(uint32_t(api) >> 24), uint8_t(uint32_t(api) >> 16),
                          uint8_t(uint32_t(api) >> 8), uint8_t(api)};
    std::vector<uint8_t> f(kResp, 0);
    u_int pos = 0;
    EXPECT_FALSE(Through(
        Path::kMemory, f.data(), kReq, XDR_ENCODE, [&](XDR *x) { return xdr_api_req(x, &r->req); },
        &pos));
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(0, std::memcmp(f.data(), be, 4));
    EXPECT_FALSE(Through(
        Path::kMemory, f.data(), kResp, XDR_ENCODE,
        [&](XDR *x) { return xdr_api_resp(x, &r->resp); }, &pos));

    auto d = std::make_unique<Records>();
    EXPECT_FALSE(Through(
        Path::kMemory, f.data(), kReq, XDR_DECODE, [&](XDR *x) { return xdr_api_req(x, &d->req); },
        &pos));
    EXPECT_EQ(d->req.api_number, api) << "the record keeps the number read";
    EXPECT_FALSE(Through(
        Path::kMemory, f.data(), kResp, XDR_DECODE,
        [&](XDR *x) { return xdr_api_resp(x, &d->resp); }, &pos));
    EXPECT_EQ(d->resp.api_number, api);
  }
}

// An all-zero response frame carries api number 0 and does not decode; a
// body that runs past its buffer does not either.
TEST(WireEnvelope, ZeroFrameAndShortBufferFail) {
  auto r = std::make_unique<Records>();
  std::vector<uint8_t> zero(kResp, 0);
  u_int pos = 0;
  EXPECT_FALSE(Through(
      Path::kMemory, zero.data(), kResp, XDR_DECODE,
      [&](XDR *x) { return xdr_api_resp(x, &r->resp); }, &pos));

  Golden g(kResp);
  g.u32(109);  // a do_action response needs all 16396 bytes
  std::vector<uint8_t> f = g.bytes();
  for (Path path : {Path::kMemory, Path::kNoInline})
    EXPECT_FALSE(Through(
        path, f.data(), kResp - 4, XDR_DECODE, [&](XDR *x) { return xdr_api_resp(x, &r->resp); },
        &pos))
        << PathName(path);
}

// Freeing does nothing and succeeds for every filter, whatever the record.
TEST(WireEnvelope, FreeSucceeds) {
  auto r = std::make_unique<Records>();
  auto p = std::make_unique<TAVO_param_info>();
  char none[4] = {};
  XDR x;
  xdrmem_create(&x, none, 0, XDR_FREE);
  for (int api : {0, 100, 103, 109, 114, 115}) {
    r->req.api_number = api;
    r->resp.api_number = api;
    EXPECT_TRUE(xdr_api_req(&x, &r->req)) << api;
    EXPECT_TRUE(xdr_api_resp(&x, &r->resp)) << api;
  }
  EXPECT_TRUE(xdr_TAVO_param_info(&x, p.get()));
  EXPECT_TRUE(xdr_TAVO_node_info(&x, &r->resp.api_resp_u.gnd.node_info));
  EXPECT_TRUE(xdr_tavo_do_action_resp(&x, &r->resp.api_resp_u.da));
  EXPECT_TRUE(xdr_tavo_get_child_tags_resp(&x, &r->resp.api_resp_u.gct));
  EXPECT_TRUE(xdr_tavo_get_last_status_resp(&x, &r->resp.api_resp_u.gls));
}

}  // namespace
