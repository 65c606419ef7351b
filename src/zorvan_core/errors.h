// Error family of the core library. `what()` is always the documented message
// text, so callers and tests can match it exactly.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace zorvan_core {

// Base of every ordinary error raised by the system.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A value had the wrong dynamic type (Python's TypeError).
class TypeError : public Error {
 public:
  using Error::Error;
};

// A value was out of its allowed range or malformed (Python's ValueError).
class ValueError : public Error {
 public:
  using Error::Error;
};

// A key or name was not found (Python's KeyError).
class KeyError : public Error {
 public:
  using Error::Error;
};

// An index was out of range (Python's IndexError).
class IndexError : public Error {
 public:
  using Error::Error;
};

// An operation that a kind does not implement.
class NotImplementedError : public Error {
 public:
  using Error::Error;
};

// An operation called before `init` finished.
class NotInitialized : public Error {
 public:
  using Error::Error;
};

// A blocking call ran past its deadline.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// A file, socket or peer failed (Python's OSError / ConnectionError).
class IOError : public Error {
 public:
  using Error::Error;
};

// A record failed validation; the message names every bad field.
class ValidationError : public Error {
 public:
  ValidationError(std::string record, std::vector<std::string> problems);
  const std::string& record() const { return record_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  static std::string compose(const std::string& record, const std::vector<std::string>& problems);
  std::string record_;
  std::vector<std::string> problems_;
};

inline ValidationError::ValidationError(std::string record, std::vector<std::string> problems)
    : Error(compose(record, problems)), record_(std::move(record)), problems_(std::move(problems)) {}

inline std::string ValidationError::compose(const std::string& record,
                                            const std::vector<std::string>& problems) {
  std::string text = std::to_string(problems.size()) + " validation error" +
                     (problems.size() == 1 ? "" : "s") + " for " + record;
  for (const auto& p : problems) text += "\n" + p;
  return text;
}

// Rethrows the exception being handled as the same kind with `prefix` put
// before its text (a ValidationError as ValueError, any other exception as
// Error), so a wrapper that names where an error happened keeps its kind.
[[noreturn]] inline void rethrow_prefixed(const std::string& prefix) {
  try {
    throw;
  } catch (const TimeoutError& e) {
    throw TimeoutError(prefix + e.what());
  } catch (const IOError& e) {
    throw IOError(prefix + e.what());
  } catch (const KeyError& e) {
    throw KeyError(prefix + e.what());
  } catch (const IndexError& e) {
    throw IndexError(prefix + e.what());
  } catch (const TypeError& e) {
    throw TypeError(prefix + e.what());
  } catch (const NotImplementedError& e) {
    throw NotImplementedError(prefix + e.what());
  } catch (const NotInitialized& e) {
    throw NotInitialized(prefix + e.what());
  } catch (const ValueError& e) {
    throw ValueError(prefix + e.what());
  } catch (const ValidationError& e) {
    throw ValueError(prefix + e.what());
  } catch (const std::exception& e) {
    throw Error(prefix + e.what());
  }
}

}  // namespace zorvan_core
