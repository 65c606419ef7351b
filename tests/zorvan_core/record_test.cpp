// Typed records over Value: presence, nulls, coercion, extra-key policies and
// the problem list of ValidationError.
#include "zorvan_core/record.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zorvan_core;

namespace {

struct Endpoint {
  std::string host;
  int64_t port = 0;

  static Endpoint from_value(const Value& v) {
    RecordReader r(v, "Endpoint", ExtraPolicy::Forbid);
    Endpoint out;
    r.required("host", out.host);
    r.required("port", out.port);
    r.finish();
    return out;
  }
  Value to_value(bool exclude_none = false) const {
    RecordWriter w(exclude_none);
    w.field("host", host).field("port", port);
    return w.finish();
  }
};

struct Job {
  std::string name;
  std::optional<int64_t> retries;        // nullable, default null
  std::optional<double> lr;              // default null, explicit null rejected
  Field<std::string> render;             // absent / null / value
  double scale = 1.0;
  std::vector<Endpoint> endpoints;
  OrderedMap<bool> flags;
  std::optional<NdArray> weights;
  Value payload;
  Dict extras;

  static Job from_value(const Value& v, ExtraPolicy extra) {
    RecordReader r(v, "Job", extra);
    Job out;
    r.required("name", out.name);
    r.optional("retries", out.retries);
    r.optional_non_null("lr", out.lr);
    r.field("render", out.render);
    r.optional("scale", out.scale);
    r.optional("endpoints", out.endpoints);
    r.optional("flags", out.flags);
    r.optional("weights", out.weights);
    r.optional("payload", out.payload);
    out.extras = r.finish();
    return out;
  }
  static Job from_value(const Value& v) { return from_value(v, ExtraPolicy::Ignore); }
  Value to_value(bool exclude_none = false) const {
    RecordWriter w(exclude_none);
    w.field("name", name).field("retries", retries).field("lr", lr).field("render", render);
    w.field("scale", scale).field("endpoints", endpoints).field("flags", flags).field("weights", weights);
    w.field("payload", payload);
    return w.extras(extras).finish();
  }
};

std::string validation_message(const Value& v, ExtraPolicy extra = ExtraPolicy::Ignore) {
  try {
    Job::from_value(v, extra);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(Record, AbsentNullAndValueStayApart) {
  Job absent = Job::from_value(Value::dict({{"name", "a"}}));
  EXPECT_TRUE(absent.render.is_absent());
  EXPECT_FALSE(absent.retries.has_value());
  EXPECT_FALSE(absent.lr.has_value());
  EXPECT_EQ(absent.scale, 1.0);

  Job nulls = Job::from_value(Value::dict({{"name", "a"}, {"render", nullptr}, {"retries", nullptr}}));
  EXPECT_TRUE(nulls.render.is_null());
  EXPECT_TRUE(nulls.render.was_given());
  EXPECT_FALSE(nulls.retries.has_value());

  Job set = Job::from_value(Value::dict({{"name", "a"}, {"render", "rgb"}, {"lr", 0.5}}));
  EXPECT_EQ(set.render.value(), "rgb");
  EXPECT_EQ(set.lr, 0.5);

  // A field whose default is null but whose type is not nullable refuses an explicit null.
  EXPECT_EQ(validation_message(Value::dict({{"name", "a"}, {"lr", nullptr}})),
            "1 validation error for Job\nlr\n  Input should be a valid number");
  // So does a field with a non-null default.
  EXPECT_EQ(validation_message(Value::dict({{"name", "a"}, {"scale", nullptr}})),
            "1 validation error for Job\nscale\n  Input should be a valid number");
}

TEST(Record, CoercesLikeTheLaxValidator) {
  struct Case {
    const char* key;
    Value input;
    Value stored;  // what the dump holds, or null when the value must fail
  };
  const Case cases[] = {
      {"scale", 2, 2.0},                     // int for a float
      {"scale", "0.25", 0.25},               // numeric text for a float
      {"retries", 3.0, 3},                   // integral float for an int
      {"retries", "7", 7},                   // numeric text for an int
      {"retries", 2.5, Value()},             // fractional float is no int
      {"retries", "seven", Value()},
      {"name", 5, Value()},                  // a number is not text
      {"payload", Value::list({1, nullptr}), Value::list({1, nullptr})},  // anything, taken as is
  };
  for (const auto& c : cases) {
    Dict input{{"name", "n"}};
    input.set(c.key, c.input);
    if (c.stored.is_null()) {
      EXPECT_THROW(Job::from_value(Value(input)), ValidationError) << c.key;
      continue;
    }
    Value dumped = Job::from_value(Value(input)).to_value();
    EXPECT_EQ(dumped.at(c.key), c.stored) << c.key;
    EXPECT_EQ(dumped.at(c.key).kind(), c.stored.kind()) << c.key;
  }

  Job flags = Job::from_value(
      Value::dict({{"name", "n"}, {"flags", Value::dict({{"a", "yes"}, {"b", 0}, {"c", true}})}}));
  EXPECT_EQ(flags.flags.at("a"), true);
  EXPECT_EQ(flags.flags.at("b"), false);
  EXPECT_THROW(Job::from_value(Value::dict({{"name", "n"}, {"flags", Value::dict({{"a", 2}})}})), ValidationError);
}

TEST(Record, ArrayFieldTakesArraysOnly) {
  Job j = Job::from_value(Value::dict({{"name", "n"}, {"weights", NdArray::from_values<float>({1, 2})}}));
  ASSERT_TRUE(j.weights.has_value());
  EXPECT_EQ(j.weights->size(), 2);
  EXPECT_EQ(validation_message(Value::dict({{"name", "n"}, {"weights", Value::list({1, 2})}})),
            "1 validation error for Job\nweights\n  Input should be an instance of ndarray");
}

TEST(Record, ValidationErrorNamesEveryBadField) {
  Value input = Value::dict({
      {"name", Value::list()},
      {"scale", "fast"},
      {"endpoints", Value::list({Value::dict({{"host", "h"}, {"port", 1}}),
                                 Value::dict({{"host", 3}, {"extra", 1}}), "nope"})},
  });
  EXPECT_EQ(validation_message(input),
            "6 validation errors for Job\n"
            "name\n  Input should be a valid string\n"
            "scale\n  Input should be a valid number, unable to parse string as a number\n"
            "endpoints.1.host\n  Input should be a valid string\n"
            "endpoints.1.port\n  Field required\n"
            "endpoints.1.extra\n  Extra inputs are not permitted\n"
            "endpoints.2\n  Input should be a valid dictionary or instance of Endpoint");

  try {
    Job::from_value(Value(5));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "1 validation error for Job\n  Input should be a valid dictionary or instance of Job");
    EXPECT_EQ(e.record(), "Job");
  }
}

TEST(Record, ExtraPolicies) {
  Value input = Value::dict({{"zeta", 1}, {"name", "n"}, {"alpha", nullptr}});

  Job ignored = Job::from_value(input, ExtraPolicy::Ignore);
  EXPECT_TRUE(ignored.extras.empty());
  EXPECT_FALSE(ignored.to_value().contains("zeta"));

  EXPECT_EQ(validation_message(input, ExtraPolicy::Forbid),
            "2 validation errors for Job\nzeta\n  Extra inputs are not permitted\n"
            "alpha\n  Extra inputs are not permitted");

  Job allowed = Job::from_value(input, ExtraPolicy::Allow);
  EXPECT_EQ(allowed.extras.keys(), (std::vector<std::string>{"zeta", "alpha"}));
  std::vector<std::string> keys = allowed.to_value().as_dict().keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "retries", "lr", "render", "scale", "endpoints", "flags",
                                            "weights", "payload", "zeta", "alpha"}));
  // exclude_none drops null declared fields and null extras alike.
  EXPECT_EQ(allowed.to_value(true).as_dict().keys(),
            (std::vector<std::string>{"name", "scale", "endpoints", "flags", "zeta"}));
}

TEST(Record, DumpKeepsNullsInsideValuesAndDeclaredFieldsWin) {
  Job j = Job::from_value(Value::dict({{"name", "n"}, {"payload", Value::dict({{"k", nullptr}})}}), ExtraPolicy::Allow);
  j.extras.set("name", "shadow");
  Value dumped = j.to_value(true);
  EXPECT_EQ(dumped.at("name"), Value("n"));
  EXPECT_TRUE(dumped.at("payload").contains("k"));  // null inside a value stays
}

TEST(Record, RoundTripsNestedRecords) {
  Value input = Value::dict({{"name", "n"},
                             {"retries", 2},
                             {"render", "human"},
                             {"endpoints", Value::list({Value::dict({{"host", "h"}, {"port", 80}})})},
                             {"flags", Value::dict({{"x", true}})}});
  Job j = Job::from_value(input);
  // Through the dump without nulls: a null-default field that is not nullable stays absent.
  Job again = Job::from_value(j.to_value(true));
  EXPECT_EQ(again.to_value(), j.to_value());
  EXPECT_EQ(again.endpoints.at(0).port, 80);
  EXPECT_EQ(again.render.value(), "human");
}

// ---------------------------------------------------------------- field tables

namespace {

struct Probe {
  std::string name;
  std::optional<double> lr;
  int64_t workers = 1;
  Value address;
  Dict extras;
};

constexpr auto kProbeFields = record_fields<Probe>(
    "Probe", ExtraPolicy::Allow,
    record_field("name", &Probe::name, {.presence = FieldPresence::Required}),
    record_field("lr", &Probe::lr, {.presence = FieldPresence::NonNull}),
    record_field("workers", &Probe::workers,
                 {.check = [](RecordReader& r, std::string_view key, const int64_t& n) {
                   if (r.ok() && n < 0) r.fail(key, "Input should be greater than or equal to 0");
                 }}),
    record_field("address", &Probe::address, {.omit = [](const Probe& p) { return p.address.is_null(); }}));

}  // namespace

TEST(RecordFieldTable, ReadsAndWritesInTableOrderWithExtrasLast) {
  const Value in = Value::dict({{"zone", "b"}, {"address", "h:1"}, {"workers", 3}, {"name", "n"}, {"lr", 1}});
  const Probe p = kProbeFields.from_value(in);
  EXPECT_EQ(p.lr, 1.0);
  EXPECT_EQ(p.workers, 3);
  const Value out = kProbeFields.to_value(p, false);
  std::vector<std::string> keys;
  for (const auto& [k, _] : out.as_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "lr", "workers", "address", "zone"}));
}

TEST(RecordFieldTable, RulesDecidePresenceNullsChecksAndOmissions) {
  struct Case {
    const char* what;
    Value in;
    std::string error;  // "" when it reads
  } cases[] = {
      {"name left out", Value::dict(), "1 validation error for Probe\nname\n  Field required"},
      {"explicit null for a non-null field", Value::dict({{"name", "n"}, {"lr", Value()}}),
       "1 validation error for Probe\nlr\n  Input should be a valid number"},
      {"a check after its field", Value::dict({{"name", "n"}, {"workers", -1}}),
       "1 validation error for Probe\nworkers\n  Input should be greater than or equal to 0"},
      {"a check skipped once a field failed", Value::dict({{"lr", "x"}, {"workers", -1}}),
       "2 validation errors for Probe\nname\n  Field required\nlr\n  Input should be a valid number, unable to "
       "parse string as a number"},
      {"everything in order", Value::dict({{"name", "n"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const Probe p = kProbeFields.from_value(c.in);
      EXPECT_EQ(c.error, "");
      EXPECT_FALSE(p.lr.has_value());
      // A null address is left out; exclude_none drops the null lr as well.
      EXPECT_FALSE(kProbeFields.to_value(p, false).contains("address"));
      EXPECT_TRUE(kProbeFields.to_value(p, false).contains("lr"));
      EXPECT_FALSE(kProbeFields.to_value(p, true).contains("lr"));
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Reads `in` into a T field; the problem text, "" when it fits.
template <typename T>
std::string integer_problem(const Value& in) {
  std::vector<std::string> problems;
  T out{};
  const bool ok = FieldCodec<T>::read(in, out, FieldContext(problems, ""));
  if (ok && static_cast<int64_t>(out) != in.as_int()) return "read as " + std::to_string(out);
  return problems.empty() ? std::string() : problems.front();
}

TEST(RecordIntegers, NegativeValuesFitSignedFieldsAndTheRangeIsKept) {
  const std::string out_of_range = "  Input should be a valid integer, out of range";
  EXPECT_EQ(integer_problem<int64_t>(Value(-1)), "");
  EXPECT_EQ(integer_problem<int32_t>(Value(-1)), "");
  EXPECT_EQ(integer_problem<int32_t>(Value(int64_t{-2147483648})), "");
  EXPECT_EQ(integer_problem<int32_t>(Value(int64_t{-2147483649})), out_of_range);
  EXPECT_EQ(integer_problem<int32_t>(Value(int64_t{2147483648})), out_of_range);
  EXPECT_EQ(integer_problem<uint32_t>(Value(-1)), "  Input should be greater than or equal to 0");
}
