// SPDX-License-Identifier: MIT
// Path patterns: which paths a glob takes, and which groups the walk must
// enter to find them.
#include "pattern.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using tavo_exporter::PathFilter;
using tavo_exporter::PathPattern;
using tavo_exporter::SecretGuard;
using Names = std::vector<std::string>;

struct Case {
  const char *pattern;
  Names path;
  bool matches;
  bool enter;  // the walk must go into `path` as a group
};

TEST(PathPattern, MatchesNameByNameAndPrunesWhatCannotMatch) {
  const Case cases[] = {
      {"/Port/*/*", {"Port", "Link", "Status"}, true, false},
      {"/Port/*/*", {"Port", "Link"}, false, true},
      {"/Port/*/*", {"Port"}, false, true},
      {"/Port/*/*", {"Adapter"}, false, false},
      {"/Port/*", {"Port", "Link", "Status"}, false, false},  // '*' stays in one name
      {"Port/*", {"Port", "Link"}, true, false},              // leading '/' implied
      {"/*/Rx[EF]*", {"Port", "RxErrors"}, true, false},
      {"/*/Rx[EF]*", {"Port", "TxFrames"}, false, false},
      {"/iSCSI/**", {"iSCSI", "Targets", "t1", "Port"}, true, true},
      {"/iSCSI/**", {"iSCSI"}, false, true},  // "**" takes one name or more
      {"/iSCSI/**", {"Port", "x"}, false, false},
      {"**", {"Adapter", "Model"}, true, true},
      {"/A\\*B", {"A*B"}, true, false},  // an escaped '*' is a plain character
      {"/A\\*B", {"AxB"}, false, false},
  };
  for (const Case &c : cases) {
    PathPattern p(c.pattern);
    EXPECT_EQ(p.matches(c.path), c.matches) << c.pattern << " on " << c.path.size() << " names";
    EXPECT_EQ(p.may_match_below(c.path), c.enter) << c.pattern;
  }
}

TEST(PathPattern, RefusesPatternsWithoutAName) {
  for (const char *bad : {"", "/", "/Port//Link", "/Port/"})
    EXPECT_THROW(PathPattern{bad}, std::invalid_argument) << '"' << bad << '"';
}

TEST(PathFilter, EmptyTakesEverythingElseAnyPattern) {
  PathFilter all({});
  EXPECT_TRUE(all.matches({"Any", "Thing"}));
  EXPECT_TRUE(all.may_match_below({"Any"}));
  PathFilter two({"/Adapter/Temperature", "/Port/Statistics/*"});
  EXPECT_TRUE(two.matches({"Adapter", "Temperature"}));
  EXPECT_TRUE(two.matches({"Port", "Statistics", "RxErrors"}));
  EXPECT_FALSE(two.matches({"Adapter", "Model"}));
  EXPECT_FALSE(two.may_match_below({"iSCSI"}));
}

TEST(SecretGuard, HoldsBackSecretLookingPathsUnlessNamed) {
  const SecretGuard none({});
  const SecretGuard chap({"/iSCSI/Initiator/CHAPSecret", "/Vault/*"});
  struct {
    Names path;
    bool secret;    // held back by default
    bool exported;  // by `chap`
  } const cases[] = {
      {{"iSCSI", "Initiator", "CHAPSecret"}, true, true},
      {{"iSCSI", "Initiator", "CHAPName"}, false, true},
      {{"iSCSI", "Target", "CHAPSecret"}, true, false},  // another path
      {{"Admin", "PASSWORD"}, true, false},              // any case
      {{"Admin", "PassPhrase2"}, true, false},
      {{"Admin", "RootPasswd"}, true, false},
      {{"Passwords", "Admin"}, true, false},  // a group's name marks its properties
      {{"Vault", "Secret"}, true, true},
      {{"Vault", "Keys", "Secret"}, true, false},  // '*' stays in one name
      {{"Port", "Statistics", "RxFrames"}, false, true},
      {{"Timers", "Seconds"}, false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SecretGuard::looks_secret(c.path), c.secret) << tavo_exporter::join_path(c.path);
    EXPECT_EQ(none.allows(c.path), !c.secret) << tavo_exporter::join_path(c.path);
    EXPECT_EQ(chap.allows(c.path), c.exported) << tavo_exporter::join_path(c.path);
  }
  EXPECT_THROW(SecretGuard({"/Vault//Key"}), std::invalid_argument);
}

// Names that read as a secret's to a person are a secret's, however they
// are spelt; names that only share letters with none are not.
TEST(SecretName, LookAlikesAndTheWholeListOfWords) {
  struct {
    const char *name;
    bool secret;
  } const cases[] = {
      {"P\xD0\xB0"
       "ssword",
       true},  // Cyrillic a
      {"\xEF\xBC\xB3\xEF\xBC\xA5\xEF\xBC\xA3\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB4",
       true},  // fullwidth SECRET
      {"Pass\xC2\xAD"
       "word",
       true},  // a soft hyphen inside
      {"Pass\xE2\x80\x8B"
       "word",
       true},                                      // a zero-width space inside
      {"Passw\xE2\x80\x8D\xE2\x81\xA0ord", true},  // zero-width joiner, word joiner
      {"PASSW0RD", true},                          // a zero for the O
      {"\xCE\xA1"
       "assword",
       true},  // Greek capital rho for the P
      {"ApiToken", true},
      {"PrivateKey", true},
      {"PSK", true},
      {"WifiPsk", true},
      {"Credentials", true},
      {"ServerCertificate", true},
      {"Passphrase", true},
      {"passwd", true},
      {"Stra\xC3\x9F"
       "e",
       false},  // U+00DF folds to "ss"
      {"RxFrames", false},
      {"Temperature", false},
      {"Model", false},
      {"LastPing", false},
      {"\xFF\xFE", false},  // not UTF-8
  };
  for (const auto &c : cases) EXPECT_EQ(tavo_exporter::secret_name(c.name), c.secret) << c.name;
}

}  // namespace
