// The option parser: one and two hyphens, "--", boolean "=value" forms, the one text
// option, and the messages, option list and exit statuses of a bad command line.
#include "startup/options.h"

#include <algorithm>
#include <array>

#include "base/status.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

// One row serves both directions: ParseArgs finds it by name and stores through its member
// pointer, and OptionList prints its name and help. A new boolean option needs only a row and a
// member in Options, while a second text option would need code of its own, because ParseArgs
// stores the value of any row without a flag in config.
struct OptionSpec {
  std::string_view name;
  bool Options::*flag;  // nullptr for the text option config
  std::string_view help;
};

// In the order of definition; the option list sorts them by name.
constexpr OptionSpec kOptions[] = {
    {"foreground", &Options::foreground, "Running in the foreground, don't create fork process."},
    {"daemon", &Options::daemon, "Create fork process with configured user and group (internal used)."},
    {"show-pid", &Options::showPid, "Show process ID."},
    {"showcfg", &Options::showcfg, "Show current configuration."},
    {"passphrase", &Options::passphrase, "Whether to display pass phrase when displaying configuration."},
    {"help", &Options::help, "Display the usage."},
    {"version", &Options::version, "Display version information."},
    {"mono", &Options::mono, "Disable to colorize the output."},
    {"config", nullptr, "Specify a configuration file."},
    {"check", &Options::check, "Check the configuration and its files, then exit."},
    {"reload", &Options::reload, "Hand the configuration to the serving process through its control socket."},
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(std::size(kOptions) == 11);

struct BoolWord {
  std::string_view word;
  bool value;
};
// Words are compared exactly, so "yes", "tRUE" and the empty value of "--mono=" are all syntax
// errors.
constexpr BoolWord kBoolWords[] = {
    {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
};

// Only a full name matches, so "fore" does not find foreground. The pointer returned refers to the
// constant table and stays valid.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Values parsed before the failure are dropped: the outcome carries default options.
ParseOutcome fail(int code, std::string message) {
  ParseOutcome out;
  out.proceed = false;
  out.exitCode = code;
  out.message = std::move(message);
  return out;
}

}  // namespace

ParseOutcome ParseArgs(const std::vector<std::string_view>& args) {
  ParseOutcome out;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A word without a leading hyphen, or a hyphen alone, ends the options and is left over.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(2, Format("bad flag syntax: %s", {arg}));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "config=a=b" gives the name config and the value "a=b".
    // "config=" counts as having a value, an empty one, and so does not take the next argument.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // Looked at only once the table has no match. The empty message leaves just the option list
      // to print, whereas "--help" merely sets its flag and parsing goes on.
      if (name == "h") return fail(0, "");
      return fail(2, Format("flag provided but not defined: -%s", {name}));
    }
    if (spec->flag != nullptr) {
      // A boolean option never takes the next word: "--mono false" turns mono on, then parsing
      // ends at "false". When an option is repeated, the last one wins.
      bool on = true;
      if (hasValue) {
        const auto* w = std::find_if(std::begin(kBoolWords), std::end(kBoolWords),
                                     [value](const BoolWord& b) { return b.word == value; });
        if (w == std::end(kBoolWords)) {
          return fail(2, Format("invalid boolean value %q for -%s: %v", {value, name, "parse error"}));
        }
        on = w->value;
      }
      out.values.*(spec->flag) = on;
      continue;
    }
    // The text option takes the next argument whatever it holds, a leading hyphen included.
    if (!hasValue) {
      // The index has already moved past the option, so reaching the size means that nothing
      // follows it.
      if (i == args.size()) return fail(2, Format("flag needs an argument: -%s", {name}));
      value = args[i++];
    }
    out.values.config = std::string(value);
  }
  return out;
}

std::string OptionList(std::string_view program, bool hasProgram) {
  // Pointers are sorted because the table itself is constant.
  std::array<const OptionSpec*, std::size(kOptions)> sorted{};
  std::transform(std::begin(kOptions), std::end(kOptions), sorted.begin(), [](const OptionSpec& o) { return &o; });
  std::sort(sorted.begin(), sorted.end(), [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
  std::string out = hasProgram ? Format("Usage of %s:\n", {program}) : std::string("Usage:\n");
  for (const OptionSpec* o : sorted) {
    out += "  -";
    out += o->name;
    if (o->flag == nullptr) out += " string";
    out += "\n    \t";
    out += o->help;
    out += "\n";
  }
  return out;
}

// The global options are replaced as a whole, and only after a complete parse.
void ParseOptions(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  ParseOutcome out = ParseArgs(args);
  if (out.proceed) {
    options = std::move(out.values);
    return;
  }
  std::string text;
  if (!out.message.empty()) text = out.message + "\n";
  text += OptionList(programName, hasProgramName);
  WriteErr(text);
  ExitNow(out.exitCode);
}

// Options that may accompany a mode, such as --mono or --config, are left out: "--daemon --mono"
// counts 1, "--check --reload" counts 2.
int CountModeOptions(const Options& o) {
  return int{o.foreground} + int{o.daemon} + int{o.showcfg} + int{o.help} + int{o.version} + int{o.check} +
         int{o.reload};
}

// Reads the global options, so it must follow ParseOptions. Having no mode at all passes.
void CheckExclusiveModes() {
  if (CountModeOptions(options) > 1) {
    OutputError(true, 1, options.mono,
                "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
  }
}

}  // namespace veltrane
