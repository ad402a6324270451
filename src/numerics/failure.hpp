// The one failure type of the program. A failure is thrown where it is found
// and written once, by main: its text goes to the standard error stream
// exactly as it stands (line ends included), and the process ends with its
// status. Nothing else in the program ends the process.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <utility>

class Failure : public std::exception {
 public:
  explicit Failure(std::string text, int status = 1) : text_(std::move(text)), status_(status) {}

  // The bytes for the standard error stream; empty when the failure's text
  // went elsewhere (the usage and help texts, on the standard output).
  const std::string& text() const noexcept { return text_; }
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
  int status_;
};

// Every part written into one string in turn. Doubles come out exactly as
// std::cerr would print them with its settings untouched.
template <typename... Parts>
std::string messageText(const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  return text.str();
}
