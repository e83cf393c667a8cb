// The usage screen: the ways of calling the program, their options and the default
// configuration files. Always coloured, whatever the mono flag says.
#include "startup/usage.h"

#include <string>
#include <string_view>

#include "base/status.h"
#include "config/discovery.h"

namespace veltrane {
namespace {

// Puts name in red (SGR 31) and then resets. The reset clears every attribute, not just the
// colour, so bold or colour opened before the mark does not carry on after it.
std::string optionMark(std::string_view name) {
  std::string s = "\033[31m";
  s += name;
  s += "\033[0m";
  return s;
}

// Gives the option line only. The caller appends the description, indented by five spaces against
// three here, with its own blank line at the end.
std::string heading(std::string_view mark) {
  std::string s = "   ";
  s += mark;
  s += "\n";
  return s;
}

}  // namespace

// Gathers the whole screen in one string and writes it once at the end. The option blocks shared
// by several ways of calling are built first and appended wherever they apply, so a change to one
// shows in each of those sections.
void showUsage() {
  const std::string configMark =
      optionMark("--config") + "\033[38;5;28m=\033[0m" + "<\033[35m" + "CONFIG_FILE" + "\033[0m>";
  // The leading 0 ends the bold that each section number opens; blue and bold are then set afresh
  // for the program name.
  const std::string programMark = "\033[0;34;1mveltrane\033[0m";
  const std::string mono = optionMark("--mono");

  // The directory is joined in as plain text: a path may hold "%" and must show unchanged.
  std::string dirLine;
  // A failed lookup does not stop the screen: the line then describes the place in words. With dir
  // "/opt/bin" it shows "/opt/bin/veltrane.json".
  auto [dir, dirErr] = ExecDir();
  if (dirErr) {
    dirLine = "      - \033[38;5;27mveltrane.json\033[0m in the directory where the command is located\n";
  } else {
    dirLine = "      - \033[38;5;27m" + dir + "/veltrane.json\033[0m\n        (directory where the command is located)\n";
  }
  // Apart from dirLine the list is fixed text, so a change to the search order has to be repeated
  // here by hand.
  const std::string configDescription =
      "     Specify a configuration file. By default, it uses the following files in order:\n" + dirLine +
      "      - \033[38;5;27m~/veltrane.json\033[0m\n" + "      - \033[38;5;27m/etc/veltrane/config.json\033[0m\n\n";
  const std::string monoBlock = heading(mono) + "     Disable to colorize the output.\n\n";

  std::string out;
  out += "\033[1mUsage:\033[0m\n\n";

  // Square brackets mark what may be left out. The configuration mark has none here, but has them
  // in sections 2, 5 and 6.
  out += "\033[1m1. " + programMark + " " + configMark + " [" + mono + "] [" + optionMark("--foreground") + "] [" +
         optionMark("--show-pid") + "] [" + optionMark("--daemon") + "]\n\n";
  out += "   Run as daemon service.\n\n";
  out += heading(configMark);
  out += configDescription;
  out += heading(optionMark("--foreground")) + "     Running in the foreground, don't create fork process.\n\n";
  out += heading(optionMark("--show-pid")) + "     Display process ID.\n\n";
  out += monoBlock;
  out += heading(optionMark("--daemon")) + "     Create fork process with configured user and group (internal used).\n\n";

  out += "\033[1m2. " + programMark + " " + optionMark("--showcfg") + " [" + configMark + "] [" +
         optionMark("--passphrase") + "] [" + mono + "]\n\n";
  out += "   Display current configuration.\n\n";
  out += heading(optionMark("--showcfg")) + "     Show current configuration.\n\n";
  out += heading(configMark);
  out += configDescription;
  out += heading(optionMark("--passphrase")) + "     Whether to display pass phrase when displaying configuration.\n\n";
  out += monoBlock;

  out += "\033[1m3. " + programMark + " " + optionMark("--help") + "\n\n";
  out += "   Display usage.\n\n";
  out += heading(optionMark("--help")) + "     Display the usage.\n\n";

  out += "\033[1m4. " + programMark + " " + optionMark("--version") + " [" + mono + "]\n\n";
  out += "   Display version information.\n\n";
  out += heading(optionMark("--version")) + "      Display version information.\n\n";
  out += monoBlock;

  // Added after the original four, so that their text stays as it was.
  out += "\033[1m5. " + programMark + " " + optionMark("--check") + " [" + configMark + "] [" + mono + "]\n\n";
  out += "   Check the configuration.\n\n";
  // The exit codes are plain text, tied to no constant, so they must be kept in step with the
  // command by hand.
  out += heading(optionMark("--check")) +
         "     Read the configuration and its certificate, key and CA files as a start would, report\n"
         "     every problem of each tunnel, and exit (0 when nothing is an error, 2 otherwise).\n\n";
  out += heading(configMark);
  out += configDescription;
  out += monoBlock;

  out += "\033[1m6. " + programMark + " " + optionMark("--reload") + " [" + configMark + "] [" + mono + "]\n\n";
  out += "   Reload the configuration of the serving process.\n\n";
  out += heading(optionMark("--reload")) +
         "     Read the configuration and its certificate, key and CA files as a start would, and hand\n"
         "     them to the serving process through its control socket, which serves them from then on\n"
         "     (exit 0) or keeps its configuration and says why (exit 4).\n\n";
  out += heading(configMark);
  out += configDescription;
  out += monoBlock;

  // Nothing is written before this point, so the screen goes out in a single call.
  WriteOut(out);
}

}  // namespace veltrane
