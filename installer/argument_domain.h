// ArgumentDomain: the installer's command line as named values. An
// argument "-name" followed by one that does not start with "-" gives the
// pair (name, value); a name given again takes the later value. Other
// arguments ("-restarted", "-stderr", a "-name" followed by another option
// or by nothing, anything without a leading "-") give no pair and are read
// from the raw list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ArgumentDomain {
 public:
  ArgumentDomain() = default;
  // The pairs of `arguments` (without the program's path).
  explicit ArgumentDomain(const std::vector<std::string>& arguments);

  // The value of `name` (without its dash), as given; none when absent.
  std::optional<std::string> value(std::string_view name) const;
  // Whether the command line carried no pair at all.
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

  // The process's arguments, the program's path first, as main hands them
  // over (after "-stderr" was taken out). Set once at start.
  static void setProcessArguments(int argc, const char* const* argv);
  static const std::vector<std::string>& processArguments();
  // The domain of the process's arguments.
  static const ArgumentDomain& process();

 private:
  std::map<std::string, std::string, std::less<>> values_;
};
