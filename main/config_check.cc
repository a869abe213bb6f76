/*
 * Runs the loader and then the settings check, and prints what they find straight to the standard
 * streams. Problems come from one of the two stages, never both, and they alone decide the exit
 * status; unknown keys are only warnings.
 */
#include "main/config_check.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "commons/config/configurator.h"
#include "config/config.h"
#include "main/settings.h"

namespace kolvanta {
namespace {

// Without the logger's date and time: these lines are the command's answer, not a log.
void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Any failure but an interrupted call drops the rest of the line, and the exit status does not
    // change.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    // Skipping empty parts avoids stray separators: "", "a" and "b" give "a: b".
    if (part.empty()) continue;
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string UnknownKeyLine(const commons::config::LoadReport::UnknownKey& unknown,
                           const std::string& mainFile) {
  // The file is named only when the key is in another one than the main file.
  std::string line =
      Joined({unknown.File == mainFile ? "" : unknown.File, unknown.Key}) + ": unknown key";
  if (!unknown.Nearest.empty()) line += " (did you mean " + unknown.Nearest + "?)";
  return line;
}

}  // namespace

int CheckConfig(const std::string& path) {
  commons::config::LoadReport report;
  errors::Error loadErr = config::InitConfig(path, &report);
  for (const auto& unknown : report.UnknownKeys) {
    WriteLine(STDERR_FILENO, UnknownKeyLine(unknown, path));
  }
  std::vector<errors::Error> problems;
  if (loadErr) {
    // After a failed load the settings are not checked, so the loader's error is the only problem
    // listed.
    problems.push_back(errors::New(Joined({report.FailedIn, report.FailedKey, loadErr.Text()})));
  } else {
    problems = LoadSettings(config::GetConfig()).second;
  }
  for (const errors::Error& problem : problems) WriteLine(STDERR_FILENO, problem.Text());
  if (!problems.empty()) {
    WriteLine(STDERR_FILENO, path + ": start-up would end with \"Config error\"");
    return 1;
  }
  WriteLine(STDOUT_FILENO, path + ": configuration is valid");
  return 0;
}

}  // namespace kolvanta
