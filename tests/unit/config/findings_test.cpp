// Unit tests of the findings of a configuration: unknown keys and verification modes.
#include "config/findings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

struct FindingCase {
  const char* name;
  const char* json;
  std::vector<std::string> texts;  // FindingText of each finding, in order
};

void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

class FindingsTest : public ::testing::TestWithParam<FindingCase> {};

TEST_P(FindingsTest, OneFindingPerTypoInOrder) {
  Config cfg;
  std::vector<UnknownKey> unknown;
  SourceMap map;
  map.add(0, "/etc/veltrane/config.json", 1, 0);
  Error err = DecodeConfig(GetParam().json, cfg, {&map, &unknown});
  ASSERT_FALSE(err) << err.text;
  std::vector<std::string> texts;
  for (const ConfigFinding& f : FindConfigFindings(cfg, unknown)) texts.push_back(FindingText(f, cfg));
  EXPECT_EQ(texts, GetParam().texts);
}

INSTANTIATE_TEST_SUITE_P(
    Typos, FindingsTest,
    ::testing::Values(
        FindingCase{"NoneInAGoodFile",
                    R"({"user":"u","Tunnels":[{"listen":{"port":1,"client-verify":" CERT "},"connect":{"server-verify":"Skip"}},
                       {"connect":{"server-verify":"cert","tls":true}}]})",
                    {}},
        FindingCase{"TopLevelKey", R"({"tunnel":[]})",
                    {R"(Unknown key "tunnel" in line 1, column 2 of file /etc/veltrane/config.json is ignored.)"}},
        FindingCase{"KeyInsideATunnelNamesIt",
                    R"({"tunnels":[{"listen":{"adress":"::1","port":443},"connect":{"address":"b","port":80}}]})",
                    {"Tunnel <:443 -> b:80>: unknown key \"tunnels[0].listen.adress\" in line 1, column 24 of file "
                     "/etc/veltrane/config.json is ignored."}},
        FindingCase{"OnlyTheOuterKeyOfAnUnknownObject", R"({"logging":{"connections":true,"target":"x"}})",
                    {R"(Unknown key "logging" in line 1, column 2 of file /etc/veltrane/config.json is ignored.)"}},
        FindingCase{"UnderscoreForHyphen", R"({"tunnels":[{"listen":{"client_auth":"required"}}]})",
                    {"Tunnel <:0 -> :0>: unknown key \"tunnels[0].listen.client_auth\" in line 1, column 24 of file "
                     "/etc/veltrane/config.json is ignored."}},
        FindingCase{"VerifyModesAsTheFileWritesThem",
                    R"({"tunnels":[{"listen":{"port":1,"client-verify":"Pin"},"connect":{"server-verify":" none"}},
                       {"listen":{"client-verify":"skip"}}]})",
                    {"Tunnel <:1 -> :0> server-verify \" none\" is not a known mode; the backend's certificate is "
                     "verified as usual.",
                     "Tunnel <:1 -> :0> client-verify \"Pin\" is not a known mode; client certificates are not pinned.",
                     "Tunnel <:0 -> :0> client-verify \"skip\" is not a known mode; client certificates are not pinned."}},
        FindingCase{"KeysBeforeModes", R"({"tunnels":[{"connect":{"server-verify":"x"}}],"zz":1})",
                    {R"(Unknown key "zz" in line 1, column 48 of file /etc/veltrane/config.json is ignored.)",
                     "Tunnel <:0 -> :0> server-verify \"x\" is not a known mode; the backend's certificate is verified "
                     "as usual."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindingsTest, KeepsTheFieldsForOtherReports) {
  Config cfg;
  std::vector<UnknownKey> unknown;
  ASSERT_FALSE(DecodeConfig("{\"tunnels\": [{},\n {\"connect\": {\"porrt\": 1}}]}", cfg, {nullptr, &unknown}));
  std::vector<ConfigFinding> found = FindConfigFindings(cfg, unknown);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, ConfigFinding::Kind::UnknownKey);
  EXPECT_EQ(found[0].tunnel, 1);
  EXPECT_EQ(found[0].key, "tunnels[1].connect.porrt");
  EXPECT_EQ(found[0].file, "");
  EXPECT_EQ(found[0].line, 2);
  EXPECT_EQ(found[0].column, 15);
}

}  // namespace
}  // namespace veltrane
