// Unit tests of the configuration preprocessor and its delimiter check.
#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "base/verbs.h"
#include "param_names.h"

namespace veltrane {
namespace {

constexpr const char* kMain = "/etc/veltrane/config.json";

using Files = std::vector<std::pair<std::string, std::string>>;

// An in-memory file set: a path is a directory when some file lies below it. Missing
// paths fail as the system does, with ENOENT.
IncludeReader memoryReader(const std::map<std::string, std::string>& files) {
  return {
      [&files](const std::string& path) -> Result<FileStatus> {
        if (files.count(path) != 0) return {{}, {}};
        for (const auto& [name, text] : files) {
          if (name.rfind(path == "/" ? path : path + "/", 0) == 0) return {{true, false}, {}};
        }
        return {{}, ErrnoError(ENOENT, "stat", path)};
      },
      [&files](const std::string& path) -> Result<std::string> {
        auto it = files.find(path);
        if (it == files.end()) return {{}, ErrnoError(ENOENT, "open", path)};
        return {it->second, {}};
      },
  };
}

struct PreCase {
  std::string_view name;
  std::string text;           // the text of the main file
  Files files = {};           // other files of the set
  std::string want = {};      // output on success
  std::string error = {};     // "" = success
  bool notExist = false;      // the error must keep the not-exist errno
  std::string path = kMain;   // the main file's path as passed
};

void PrintTo(const PreCase& c, std::ostream* os) { *os << c.name; }

class PreprocessTest : public ::testing::TestWithParam<PreCase> {};

TEST_P(PreprocessTest, Output) {
  const PreCase& c = GetParam();
  std::map<std::string, std::string> files(c.files.begin(), c.files.end());
  files.emplace(c.path, c.text);
  auto [out, err] = PreprocessJson(c.text, c.path, memoryReader(files));
  EXPECT_EQ(err.text, c.error);
  EXPECT_EQ(err.set, !c.error.empty());
  EXPECT_EQ(IsNotExist(err), c.notExist);
  EXPECT_EQ(out, c.error.empty() ? c.want : "");
}

// The continued "custom" string of the documentation: pieces of 4, 6, 2 and 19 bytes before
// the marker, so the next line resumes at column 15.
const std::string kContinued =
    "{\n"
    "    \"custom\": \"minVersion: tls1.2; \\\n"
    "               maxVersion: tls1.3\",\n"
    "    \"x\": 1\n"
    "}\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, PreprocessTest,
    ::testing::Values(
        PreCase{.name = "OrdinaryLinesJoinedDirectly", .text = "1\n2", .want = "12"},
        PreCase{.name = "IndentationKeptTrailingBlanksDropped", .text = "{\n  \"a\": 1 \t\n}\n", .want = "{  \"a\": 1}"},
        PreCase{.name = "CrLfLikeLf", .text = "{\r\n  \"a\": [1,\r\n  2]\r\n}\r\n", .want = "{  \"a\": [1,  2]}"},
        PreCase{.name = "CommentsDropped",
                .text = "# top\n{\n  // c1\n\t# c2\n  \"a\":\n//\n  1\n}",
                .want = "{  \"a\":  1}"},
        PreCase{.name = "RemarkAfterValueIsText",
                .text = "{\n  \"a\": 1, # remark",
                .want = "{  \"a\": 1, # remark"},
        PreCase{.name = "ByteOrderMarkIsNotWhiteSpace",
                .text = "\xEF\xBB\xBF{\n\"a\": 1\n}",
                .want = "\xEF\xBB\xBF{\"a\": 1}"},
        PreCase{.name = "ByteOrderMarkKeepsCommentAsText", .text = "\xEF\xBB\xBF# c", .want = "\xEF\xBB\xBF# c"},
        PreCase{.name = "UnicodeBlankBeforeComment", .text = "\xC2\xA0\xE3\x80\x80# c\n1", .want = "1"},
        PreCase{.name = "EmptyText", .text = "", .want = ""},
        // Includes.
        PreCase{.name = "RelativeIncludeUnchecked",
                .text = "[1\n  %tunnels.json\n]",
                .files = {{"/etc/veltrane/tunnels.json", "{\n\"t\": 2\n}\n"}},
                .want = "[1{\"t\": 2}]"},
        PreCase{.name = "AbsoluteInclude",
                .text = "%/srv/x.json",
                .files = {{"/srv/x.json", "7"}},
                .want = "7"},
        PreCase{.name = "TrailingSlashesRemoved",
                .text = "%conf//",
                .files = {{"/etc/veltrane/conf", "true"}},
                .want = "true"},
        PreCase{.name = "DotDotResolved",
                .text = "%sub/../../shared/./t.json",
                .files = {{"/etc/shared/t.json", "\"s\""}},
                .want = "\"s\""},
        PreCase{.name = "NestedRelativeToIncludingFile",
                .text = "%sub/a.json",
                .files = {{"/etc/veltrane/sub/a.json", "[\n%b.json\n]"}, {"/etc/veltrane/sub/b.json", "0"}},
                .want = "[0]"},
        PreCase{.name = "RelativeMainPath",
                .text = "%b.json",
                .files = {{"conf/b.json", "1"}},
                .want = "1",
                .path = "conf/a.json"},
        PreCase{.name = "ErrorInNestedFileNamesItsLine",
                .text = "{\n%sub/a.json\n}",
                .files = {{"/etc/veltrane/sub/a.json", "# one\n%b.json\n"},
                          {"/etc/veltrane/sub/b.json", "\"k\"\n// two\n: 1\n{"}},
                .error = "Invalid left delimiter ({[) in line 4 of file /etc/veltrane/sub/b.json"},
        PreCase{.name = "MissingIncludeKeepsNotExist",
                .text = "{\n%none.json\n}",
                .error = "stat /etc/veltrane/none.json: no such file or directory",
                .notExist = true},
        PreCase{.name = "MissingNestedIncludeUnchanged",
                .text = "%a.json",
                .files = {{"/etc/veltrane/a.json", "%/gone/c.json"}},
                .error = "stat /gone/c.json: no such file or directory",
                .notExist = true},
        PreCase{.name = "BlankAfterPercentIsPartOfName",
                .text = "% tunnels.json",
                .files = {{"/etc/veltrane/tunnels.json", "1"}},
                .error = "stat /etc/veltrane/ tunnels.json: no such file or directory",
                .notExist = true},
        PreCase{.name = "NulInIncludeName",
                .text = std::string("{\n%a.json\0b\n}", 13),
                .files = {{"/etc/veltrane/a.json", "1"}},
                .error = "The include in line 2 of file /etc/veltrane/config.json names a file with a NUL byte"},
        PreCase{.name = "IncludeOfDirectory",
                .text = "%conf.d/",
                .files = {{"/etc/veltrane/conf.d/a.json", "1"}},
                .error = "/etc/veltrane/conf.d isn't a file"},
        PreCase{.name = "PercentAloneNamesOwnDirectory", .text = "  %  ", .error = "/etc/veltrane isn't a file"},
        PreCase{.name = "IncludesItself",
                .text = "1\n%config.json",
                .error = "Include cycle in line 2 of file /etc/veltrane/config.json: "
                         "/etc/veltrane/config.json is already being included"},
        PreCase{.name = "CycleThroughOtherFiles",
                .text = "%a.json",
                .files = {{"/etc/veltrane/a.json", "%sub/b.json"}, {"/etc/veltrane/sub/b.json", "#\n%../a.json"}},
                .error = "Include cycle in line 2 of file /etc/veltrane/sub/b.json: "
                         "/etc/veltrane/a.json is already being included"},
        PreCase{.name = "CycleThroughDotName",
                .text = "%./a.json",
                .error = "Include cycle in line 1 of file conf/a.json: conf/a.json is already being included",
                .path = "conf/a.json"},
        PreCase{.name = "SameFileTwiceIsNoCycle",
                .text = "[\n%a.json\n,\n%a.json\n]",
                .files = {{"/etc/veltrane/a.json", "1"}},
                .want = "[1,1]"},
        // Continued lines.
        PreCase{.name = "ContinuedCustomString",
                .text = kContinued,
                .want = "{    \"custom\": \"minVersion: tls1.2;maxVersion: tls1.3\",    \"x\": 1}"},
        PreCase{.name = "ContinuedOverThreeLines",
                .text = "\"k\": \"a \\\n      b \\\n      c\"",
                .want = "\"k\": \"abc\""},
        PreCase{.name = "MiddlePieceIsChecked",
                .text = "\"k\": \"a \\\n      :b \\\n      c\"",
                .error = "Invalid colon (:) in line 2 of file /etc/veltrane/config.json"},
        PreCase{.name = "EndingPieceIsNotChecked", .text = "[\"x \\\n  }}", .want = "[\"x}}"},
        PreCase{.name = "SameEndingWithoutContinuationIsChecked",
                .text = "[\"x\n}}",
                .error = "Invalid right delimiter (}]) in line 2 of file /etc/veltrane/config.json"},
        PreCase{.name = "NoQuoteResumesPastText", .text = "abc \\\n---|xyz", .want = "abcxyz"},
        PreCase{.name = "FourthPieceEndingInBackslash", .text = "\"k\": \"ab\\ \\\nXcd\"", .want = "\"k\": \"ab\\cd\""},
        PreCase{.name = "MarkerBeforeFormFeedStays", .text = "ab \\\f\n------zz", .want = "ab \\\fzz"},
        PreCase{.name = "CommentsAndIncludesInsideAreText",
                .text = "\"k\": \"a \\\n      # b \\\n      %c\"",
                .want = "\"k\": \"a# b%c\""},
        PreCase{.name = "OpenAtEndLeftAsJoined", .text = "\"k\": \"a \\", .want = "\"k\": \"a"},
        PreCase{.name = "EmptyLineEndsAndJoinsNothing", .text = "\"k\": \"a \\\n\n# c", .want = "\"k\": \"a"},
        PreCase{.name = "BlankLineEndsAndJoinsNothing", .text = "\"k\": \"a \\\n  \t\n", .want = "\"k\": \"a"},
        PreCase{.name = "LineEndingContinuationTooShort",
                .text = "{\n    \"custom\": \"a \\\n    b\"\n}",
                .error = "Line 3 of file /etc/veltrane/config.json ends before column 15, where the continued text "
                         "resumes"},
        PreCase{.name = "ContinuingLineTooShort",
                .text = "\"k\": \"a \\\nb \\\n      c\"",
                .error = "Line 2 of file /etc/veltrane/config.json ends before column 6, where the continued text "
                         "resumes"},
        // Checker errors travel with the line number counting every line.
        PreCase{.name = "LineNumbersCountCommentsAndIncludes",
                .text = "# c\n%a.json\n// d\n{\n{",
                .files = {{"/etc/veltrane/a.json", ""}},
                .error = "Invalid left delimiter ({[) in line 5 of file /etc/veltrane/config.json"},
        PreCase{.name = "ColonFirst",
                .text = ": 1\n{",
                .error = "Invalid colon (:) in line 1 of file conf.json",
                .path = "conf.json"},
        PreCase{.name = "QuoteAfterValue",
                .text = "{\n\"a\": 1\n\"b\": 2\n}",
                .error = "Invalid quotatine mark (\") in line 3 of file ./c.json",
                .path = "./c.json"},
        PreCase{.name = "CommaAfterOpenBrace",
                .text = "{\n  , \"a\": 1\n}",
                .error = "Invalid comma (,) in line 2 of file /etc/veltrane/config.json"},
        PreCase{.name = "RightDelimiterAfterWord",
                .text = "[\n  none\n]",
                .error = "Invalid right delimiter (}]) in line 3 of file /etc/veltrane/config.json"}),
    [](const ::testing::TestParamInfo<PreCase>& info) { return std::string(info.param.name); });

// A deep chain of distinct files ends at the nesting guard instead of exhausting the stack.
TEST(PreprocessIncludeTest, NestingGuard) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 2 * kMaxIncludeDepth; ++i) {
    files[Format("/d/f%d.json", {i})] = Format("%%f%d.json", {i + 1});
  }
  files["/d/f" + std::to_string(2 * kMaxIncludeDepth) + ".json"] = "1";
  auto [out, err] = PreprocessJson(files["/d/f0.json"], "/d/f0.json", memoryReader(files));
  EXPECT_EQ(err.text, Format("Includes nested deeper than %d files in line 1 of file /d/f%d.json",
                             {kMaxIncludeDepth, kMaxIncludeDepth - 1}));
  EXPECT_EQ(out, "");

  // Just inside the limit the chain is read whole.
  files[Format("/d/f%d.json", {kMaxIncludeDepth - 1})] = "1";
  auto [ok, okErr] = PreprocessJson(files["/d/f0.json"], "/d/f0.json", memoryReader(files));
  EXPECT_FALSE(okErr) << okErr.text;
  EXPECT_EQ(ok, "1");
}

// The two-argument form reads includes from the real file system.
class PreprocessFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "preprocess-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "conf.d");
    std::ofstream(dir_ / "tunnels.json") << "[\n  # the tunnels\n  1\n]\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string main() const { return (dir_ / "config.json").string(); }
  std::filesystem::path dir_;
};

TEST_F(PreprocessFileSystemTest, ReadsIncludesAndKeepsSystemErrors) {
  auto [out, err] = PreprocessJson("{\n\"t\":\n%tunnels.json\n}", main());
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(out, "{\"t\":[  1]}");

  auto [missingOut, missing] = PreprocessJson("%missing.json", main());
  EXPECT_TRUE(IsNotExist(missing)) << missing.text;
  EXPECT_EQ(missing.text, "stat " + (dir_ / "missing.json").string() + ": no such file or directory");

  EXPECT_EQ(PreprocessJson("%conf.d", main()).err.text, (dir_ / "conf.d").string() + " isn't a file");
  EXPECT_EQ(PreprocessJson("%", main()).err.text, dir_.string() + " isn't a file");
}

struct CheckCase {
  std::string_view output;
  std::string_view piece;
  std::string_view error;  // "" = accepted; otherwise the message for line 7 of file f.json
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << '[' << c.output << "] + [" << c.piece << ']'; }

class CheckJsonErrorTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckJsonErrorTest, Boundary) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(checkJsonError(c.output, c.piece, "f.json", 7).text, c.error);
}

constexpr std::string_view kLeft = "Invalid left delimiter ({[) in line 7 of file f.json";
constexpr std::string_view kRight = "Invalid right delimiter (}]) in line 7 of file f.json";
constexpr std::string_view kQuote = "Invalid quotatine mark (\") in line 7 of file f.json";
constexpr std::string_view kComma = "Invalid comma (,) in line 7 of file f.json";
constexpr std::string_view kColon = "Invalid colon (:) in line 7 of file f.json";

INSTANTIATE_TEST_SUITE_P(
    Delimiters, CheckJsonErrorTest,
    ::testing::Values(
        CheckCase{"anything", "  \t", ""}, CheckCase{"x", "\xC2\xA0", ""},
        CheckCase{"", "{", ""}, CheckCase{"\"a\": ", "{", ""}, CheckCase{"[1, ", "[", ""}, CheckCase{" [ ", "[", ""},
        CheckCase{"{", "{", kLeft}, CheckCase{"1", "[", kLeft}, CheckCase{"\"a\"", "{", kLeft},
        CheckCase{"", "}", ""}, CheckCase{"[0", "]", ""}, CheckCase{"[9", "]", ""}, CheckCase{"{\"a\": \"b\" ", "}", ""},
        CheckCase{"[[]", "]", ""}, CheckCase{"[{}", "]", ""}, CheckCase{"[[", "]", ""}, CheckCase{"{{", "}", ""},
        CheckCase{"[null", "]", ""}, CheckCase{"[TRUE", "]", ""}, CheckCase{"[ False ", "}", ""},
        CheckCase{"[none", "]", kRight}, CheckCase{"[1,", "]", kRight}, CheckCase{"true", "}", kRight},
        CheckCase{"", "\"", ""}, CheckCase{"1,", "\"", ""}, CheckCase{"\"a\":", "\"a\"", ""}, CheckCase{"[", "\"", ""},
        CheckCase{"{", "\"", ""}, CheckCase{"\"a\"", "\"", kQuote}, CheckCase{"1", "\"", kQuote},
        CheckCase{"", ",", ""}, CheckCase{"5", ",", ""}, CheckCase{"\"a\"", ",", ""}, CheckCase{"]", ",", ""},
        CheckCase{"}", ",", ""}, CheckCase{"[NULL", ",", ""}, CheckCase{"{", ",", kComma}, CheckCase{"[,", ",", kComma},
        CheckCase{"nul", ",", kComma},
        CheckCase{"\"a\"", ":", ""}, CheckCase{"", ":", kColon}, CheckCase{"{", ":", kColon},
        CheckCase{"{", "a", ""}, CheckCase{"1", "\xEF\xBB\xBF", ""}), PrintedName{});

// ---- Where the joined text came from ----

struct PlaceProbe {
  std::string_view text;  // unique in the output: its first byte is looked up
  std::string file;
  std::int32_t line;
  std::int64_t column;
};

struct MapCase {
  std::string_view name;
  std::string text;
  Files files = {};
  std::vector<PlaceProbe> probes = {};
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class SourceMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(SourceMapTest, TellsFileLineAndColumn) {
  const MapCase& c = GetParam();
  std::map<std::string, std::string> files(c.files.begin(), c.files.end());
  files.emplace(kMain, c.text);
  SourceMap map;
  auto [out, err] = PreprocessJson(c.text, kMain, memoryReader(files), &map);
  ASSERT_FALSE(err) << err.text;
  for (const PlaceProbe& p : c.probes) {
    std::size_t at = out.find(p.text);
    ASSERT_NE(at, std::string::npos) << p.text << " in " << out;
    auto place = map.find(at);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->file, p.file) << p.text;
    EXPECT_EQ(place->line, p.line) << p.text;
    EXPECT_EQ(place->column, p.column) << p.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SourceMapTest,
    ::testing::Values(
        MapCase{.name = "LinesCountCommentsAndIncludes",
                .text = "# head\n{\n  // note\n  \"a\": 1,\r\n%inc.json\n\t\"z\": 2}",
                .files = {{"/etc/veltrane/inc.json", "\n\n    \"b\": 3,\n"}},
                .probes = {{"{", kMain, 2, 1},
                           {"\"a\"", kMain, 4, 3},
                           {"1,", kMain, 4, 8},
                           {"\"b\"", "/etc/veltrane/inc.json", 3, 5},
                           {"3,", "/etc/veltrane/inc.json", 3, 10},
                           {"\"z\"", kMain, 6, 2},
                           {"2}", kMain, 6, 7}}},
        MapCase{.name = "ContinuedStringResumesAtItsColumn",
                .text = kContinued,
                .probes = {{"\"custom\"", kMain, 2, 5},
                           {"minVersion", kMain, 2, 16},
                           {"maxVersion", kMain, 3, 16},
                           {"\"x\"", kMain, 4, 5}}},
        MapCase{.name = "NestedIncludesAndBackAgain",
                .text = "[\n%a.json\n, 9]",
                .files = {{"/etc/veltrane/a.json", "1,\n%sub/b.json\n,3"}, {"/etc/veltrane/sub/b.json", "  22"}},
                .probes = {{"[", kMain, 1, 1},
                           {"1,", "/etc/veltrane/a.json", 1, 1},
                           {"22", "/etc/veltrane/sub/b.json", 1, 3},
                           {",3", "/etc/veltrane/a.json", 3, 1},
                           {" 9", kMain, 3, 2}}}), PrintedName{});

TEST(SourceMapTest, EndOfTextIsJustAfterTheLastByte) {
  SourceMap map;
  EXPECT_FALSE(map.find(0).has_value());
  map.add(0, "a.json", 3, 4);
  map.add(5, "b.json", 1, 0);
  EXPECT_EQ(map.find(4)->column, 9);
  EXPECT_EQ(map.find(5)->file, "b.json");
  EXPECT_EQ(map.find(12)->column, 8);
  EXPECT_EQ(DescribePosition("{\"x\":\n 1", 7, &map), "line 1, column 3 of file b.json");
  EXPECT_EQ(DescribePosition("{\"x\":\n 1", 7, nullptr), "line 2, column 2");
}

}  // namespace
}  // namespace veltrane
