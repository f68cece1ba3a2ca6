// SPDX-License-Identifier: MIT
// Fault rules as written on the command line and in tree files.
#include "faults.h"

#include <gtest/gtest.h>

#include "input_error.h"

namespace tavosim {
namespace {

TEST(TavosimFaults, RulesParse) {
  FaultRule r =
      parse_fault("api=106,node=/Port/Network/IPAddress,status=4,text=Resource busy, try later");
  EXPECT_EQ(r.api, 106);
  EXPECT_EQ(r.node_path, "/Port/Network/IPAddress");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.text, "Resource busy, try later");
  r = parse_fault("api=do_action,delay=200");
  EXPECT_EQ(r.api, 109);
  EXPECT_EQ(r.delay_ms, 200);
  r = parse_fault("node=12,close=mid,bytes=100");
  EXPECT_EQ(r.node_tag, 12);
  EXPECT_EQ(r.close, CloseMode::mid);
  EXPECT_EQ(r.close_after, 100u);
  EXPECT_EQ(parse_fault("close=before").close, CloseMode::before);
  EXPECT_EQ(parse_fault("node=999999999,delay=1").node_tag, 999999999);

  for (const char *bad :
       {"api=99,delay=1", "api=106", "node=Port,delay=1", "delay=-1", "close=sometimes",
        "bytes=10,close=before", "text=x", "colour=red", "delay", "close=mid,bytes=16396",
        // Tags are 1 to 999999999: no node can have another.
        "node=0,delay=1", "node=-3,delay=1", "node=1000000000,delay=1",
        "node=999999999999,delay=1"})
    EXPECT_THROW(parse_fault(bad), InputError) << bad;
}

}  // namespace
}  // namespace tavosim
