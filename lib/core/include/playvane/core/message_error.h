// An error made of a message and the chain of causes beneath it, as the publisher and the
// chunker report them: shown as the message followed by each cause, joined by ": ".
#pragma once

#include <string>
#include <vector>

namespace playvane::core {

struct MessageError {
  std::vector<std::string> chain;  // outermost context first, root cause last

  MessageError() = default;
  explicit MessageError(std::string message) { chain.push_back(std::move(message)); }

  // Adds an outer context: MessageError("No such file").context("open /x") shows
  // "open /x: No such file".
  MessageError context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }

  std::string text() const {
    std::string out;
    for (const auto& c : chain) {
      if (!out.empty()) out += ": ";
      out += c;
    }
    return out;
  }
};

}  // namespace playvane::core
