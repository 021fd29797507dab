// A small record with one member of each presence, declared the way every record is; shared by
// the reader's and the writer's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "playvane/core/json.h"

namespace playvane::json::test_records {

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = true;
};

inline const Record<Sample>& json_record(const Sample*) {
  static const auto r = Record<Sample>("Sample")
                            .required("name", &Sample::name)
                            .required("count", &Sample::count)
                            .nullable("note", &Sample::note)
                            .optional("flag", &Sample::flag);
  return r;
}

}  // namespace playvane::json::test_records
