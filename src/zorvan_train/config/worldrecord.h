// Environment configuration record: the simulator client configuration of
// one training environment and an optional render setting. Worldspec builds
// the record from one configuration mapping.
//
// Records are plain values (copies share nothing but the agent and skill
// objects a ClientConfig points to).
#pragma once

#include <optional>
#include <string>

#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"

namespace zorvan_train::config {

struct WorldspecBase {
  // Null when left out. A value that is given, null included, must validate
  // as a ClientConfig.
  std::optional<zorvan_core::ClientConfig> zorvan;
  // Any text, or null.
  std::optional<std::string> render;

  WorldspecBase() = default;
  WorldspecBase(std::optional<zorvan_core::ClientConfig> zorvan, std::optional<std::string> render)
      : zorvan(std::move(zorvan)), render(std::move(render)) {}

  // From named field values; unknown keys are dropped. Throws ValidationError
  // naming every bad field ("zorvan.<field>" for the client configuration).
  static WorldspecBase from_value(const zorvan_core::Value& value);
  zorvan_core::Value to_value(bool exclude_none = false) const;
};

class Worldspec : public WorldspecBase {
 public:
  // Both fields null.
  Worldspec() = default;
  // `config` is a mapping, or a sequence of (key, value) pairs turned into
  // one. Throws TypeError for null or anything else that is no mapping,
  // ValueError for a pair of the wrong length, ValidationError for a field
  // value that does not validate.
  explicit Worldspec(const zorvan_core::Value& config);
};

}  // namespace zorvan_train::config
