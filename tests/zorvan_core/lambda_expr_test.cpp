// Mapping expressions: what they compute, what they refuse, and the syntax
// tree that tools walk to invert them.
#include "zorvan_core/lambda_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "zorvan_core/pyfmt.h"
#include "zorvan_core/spaces.h"

using namespace zorvan_core;

namespace {

Value sensors_dict() {
  return Value::dict({{"x", 0.5},
                      {"speed", -2.0},
                      {"pos", NdArray::from_values<double>({1.0, 2.0, 3.0})},
                      {"count", 7},
                      {"name", "cart"}});
}

Value grid() { return Value(NdArray::from_vector<double>({0, 1, 2, 3, 4, 5}, {2, 3})); }

struct EvalCase {
  const char* text;
  Value argument;
  Value expected;
};

}  // namespace

TEST(LambdaExpr, EvaluatesTheMappingLanguage) {
  const Value list = Value::list({1, 2, 3, 4});
  const EvalCase cases[] = {
      {"lambda sensors: sensors[0]", Value(NdArray::from_values<double>({1.5, 2.0})), Value(1.5)},
      {"lambda s: s['speed']", sensors_dict(), Value(-2.0)},
      {"  lambda s: s[-1]  ", list, Value(4)},
      {"(lambda s: s[1])", list, Value(2)},
      {"lambda s: s[0, 1]", grid(), Value(1.0)},
      {"lambda s: s[(1, 2)]", grid(), Value(5.0)},
      {"lambda s: s[1][0]", grid(), Value(3.0)},
      {"lambda s: s['pos'][1] * 2 + 1", sensors_dict(), Value(5.0)},
      {"lambda s: s.speed", sensors_dict(), Value(-2.0)},
      {"lambda s: abs(s['speed']) > 1.5", sensors_dict(), Value(true)},
      {"lambda s: clip(s['speed'], -1, 1)", sensors_dict(), Value(-1.0)},
      {"lambda s: clip(s['count'], 0, 5)", sensors_dict(), Value(5)},
      {"lambda s: math.sqrt(s['pos'][0] ** 2 + s['pos'][1] ** 2 * 0 + 8)", sensors_dict(), Value(3.0)},
      {"lambda s: np.clip(s['x'] * 4, -1.0, 1.0)", sensors_dict(), Value(1.0)},
      {"lambda s: 1 if s['x'] > 0 else -1", sensors_dict(), Value(1)},
      {"lambda s: min(s)", list, Value(1)},
      {"lambda s: max(s[0], s[3], 2)", list, Value(4)},
      {"lambda s: len(s['pos'])", sensors_dict(), Value(3)},
      {"lambda s: round(s['x'] + 2.0)", sensors_dict(), Value(2)},  // half to even
      {"lambda s: round(2.675, 2)", Value(), Value(2.67)},          // the double's exact value
      {"lambda s: -7 // 2", Value(), Value(-4)},
      {"lambda s: -7 % 3", Value(), Value(2)},
      {"lambda s: 7.5 % -2", Value(), Value(-0.5)},
      {"lambda s: 2 ** 10", Value(), Value(1024)},
      {"lambda s: 2 ** -1", Value(), Value(0.5)},
      {"lambda s: 7 / 2", Value(), Value(3.5)},
      {"lambda s: 0x1F + 0o10 + 0b11 + 1_000", Value(), Value(1042)},
      {"lambda s: 1 < s[0] + 1 < 3", list, Value(true)},
      {"lambda s: 'speed' in s and 'v' not in s", sensors_dict(), Value(true)},
      {"lambda s: s['name'] + '-1'", sensors_dict(), Value("cart-1")},
      {"lambda s: 'it\\'s' == \"it's\"", Value(), Value(true)},
      {"lambda s: s[1:3]", list, Value::list({2, 3})},
      {"lambda s: s[::-2]", list, Value::list({4, 2})},
      {"lambda s: (s[0], s[1])", list, Value::tuple({1, 2})},
      {"lambda s: {'a': s[0], **{'b': 2}}", list, Value::dict({{"a", 1}, {"b", 2}})},
      {"lambda s, scale=3: s[0] * scale", list, Value(3)},
      {"lambda s: int(-2.7) + int('4')", Value(), Value(2)},
      {"lambda s: float(s['count'])", sensors_dict(), Value(7.0)},
      {"lambda s: s['x'] or 5", sensors_dict(), Value(0.5)},
      {"lambda s: 0 or None", Value(), Value()},
      {"lambda s: not s", Value::list({}), Value(true)},
      {"lambda s: s['pos'].shape", sensors_dict(), Value::tuple({3})},
      {"lambda s: sum(s)", list, Value(10)},
      {"lambda s: max(*s)", list, Value(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value got = LambdaExpr::compile(c.text)(c.argument);
    EXPECT_EQ(got, c.expected) << py_repr(got);
    EXPECT_EQ(got.kind(), c.expected.kind()) << py_repr(got);  // 1 and 1.0 are different results
  }
}

TEST(LambdaExpr, ArithmeticOnArraysIsElementwise) {
  Value pos = Value(NdArray::from_values<double>({1.0, -2.0, 3.0}));
  EXPECT_TRUE(LambdaExpr::compile("lambda s: s * 2 + 1")(pos).as_array().allclose(
      NdArray::from_values<double>({3.0, -3.0, 7.0})));
  EXPECT_TRUE(LambdaExpr::compile("lambda s: abs(s)")(pos).as_array().allclose(
      NdArray::from_values<double>({1.0, 2.0, 3.0})));
  EXPECT_TRUE(LambdaExpr::compile("lambda s: clip(s, -1, 1)")(pos).as_array().allclose(
      NdArray::from_values<double>({1.0, -1.0, 1.0})));
  EXPECT_TRUE(LambdaExpr::compile("lambda s: s[0:2] - s[1:3]")(pos).as_array().allclose(
      NdArray::from_values<double>({3.0, -5.0})));
  EXPECT_THROW(LambdaExpr::compile("lambda s: s[0:2] + s")(pos), ValueError);  // shapes (2,) and (3,)
}

TEST(LambdaExpr, RefusesTextThatIsNotOneMapping) {
  struct Bad {
    const char* text;
    const char* message_part;
  };
  const Bad syntax[] = {
      {"lambda s: s[0]; x", "invalid syntax"},
      {"lambda s: s[", "end of expression"},
      {"lambda s: [x for x in s]", "comprehensions are not supported"},
      {"lambda s: f'{s}'", "f-strings"},
      {"lambda s: s[0] = 1", "invalid syntax"},
      {"import os", "invalid syntax"},
      {"lambda s: 012", "leading zeros"},
      {"lambda s, s: 0", "duplicate argument"},
      {"lambda s: 'unterminated", "unterminated string"},
  };
  for (const auto& b : syntax) {
    SCOPED_TRACE(b.text);
    try {
      LambdaExpr::compile(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const LambdaSyntaxError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
    }
  }
  const Bad shape[] = {
      {"sensors[0]", "Expected a lambda expression, got Subscript"},
      {"abs", "Expected a lambda expression, got Name"},
      {"lambda: 0", "Lambda has no parameters"},
      {"lambda *s: s[0]", "Lambda has no parameters"},
      {"lambda a, b: b[0]", "parameter 'b' has no default"},
  };
  for (const auto& b : shape) {
    SCOPED_TRACE(b.text);
    try {
      LambdaExpr::compile(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const LambdaSyntaxError& e) {
      ADD_FAILURE() << "a well-formed expression reported as a syntax error: " << e.what();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(LambdaExpr, NothingButTheFixedFunctionsCanRun) {
  struct Bad {
    const char* text;
    Value argument;
    const char* message_part;
  };
  const Bad cases[] = {
      {"lambda s: __import__('os').system('true')", Value(), "name '__import__' is not defined"},
      {"lambda s: open('/etc/passwd')", Value(), "name 'open' is not defined"},
      {"lambda s: eval('1')", Value(), "name 'eval' is not defined"},
      {"lambda s: os.getcwd()", Value(), "name 'os' is not defined"},
      {"lambda s: math.system('x')", Value(), "module 'math' has no function 'system'"},
      {"lambda s: s.__class__", Value::list({1}), "'list' object has no attribute '__class__'"},
      {"lambda s: (lambda: 1)()", Value(), "lambda values are not supported"},
      {"lambda s: s(1)", Value(3), "'int' object is not callable"},
      {"lambda s: abs", Value(), "can only be called"},
      {"lambda s: 'a' * 1000000000", Value(), "repetition is not supported"},
      {"lambda s: [0] * 1000000000", Value(), "repetition is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      LambdaExpr::compile(c.text)(c.argument);
      ADD_FAILURE() << "evaluated";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(LambdaExpr, EvaluationErrorsSayWhatFailed) {
  auto message = [](const char* text, const Value& arg) -> std::string {
    try {
      LambdaExpr::compile(text)(arg);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_THROW(LambdaExpr::compile("lambda s: s[9]")(Value::list({1, 2, 3})), IndexError);
  EXPECT_NE(message("lambda s: s[9]", Value::list({1, 2, 3})).find("index 9 is out of range for length 3"),
            std::string::npos);
  EXPECT_THROW(LambdaExpr::compile("lambda s: s['nope']")(sensors_dict()), KeyError);
  EXPECT_NE(message("lambda s: s['nope']", sensors_dict()).find("keys: 'x', 'speed'"), std::string::npos);
  EXPECT_THROW(LambdaExpr::compile("lambda s: 1 / 0")(Value()), ValueError);
  EXPECT_THROW(LambdaExpr::compile("lambda s: s + 1")(Value("text")), TypeError);
  EXPECT_THROW(LambdaExpr::compile("lambda s: s[0, 0, 0]")(grid()), IndexError);
  EXPECT_THROW(LambdaExpr::compile("lambda s: math.log(-1)")(Value()), ValueError);
}

TEST(LambdaExpr, LimitsKeepHostileTextCheap) {
  std::string deep = "lambda s: " + std::string(200, '(') + "s" + std::string(200, ')');
  EXPECT_THROW(LambdaExpr::compile(deep), LambdaSyntaxError);
  std::string unary = "lambda s: " + std::string(200, '-') + "s";
  EXPECT_THROW(LambdaExpr::compile(unary), LambdaSyntaxError);
  std::string long_text = "lambda s: s" + std::string(kMaxExpressionLength, ' ');
  EXPECT_THROW(LambdaExpr::compile(long_text), LambdaSyntaxError);
  // A long flat sum stays within the limits and evaluates.
  std::string sum = "lambda s: 0";
  for (int i = 0; i < 500; ++i) sum += "+s";
  EXPECT_EQ(LambdaExpr::compile(sum)(Value(2)), Value(1000));
}

TEST(LambdaExpr, SyntaxTreeForTools) {
  LambdaExpr f = LambdaExpr::compile("lambda sensors: float(sensors[2]) * 0.5 + 1");
  EXPECT_EQ(f.parameter(), "sensors");
  EXPECT_EQ(f.root().kind, ExprKind::Lambda);
  const ExprNode& body = f.body();
  ASSERT_EQ(body.kind, ExprKind::BinOp);
  EXPECT_EQ(body.name, "+");
  EXPECT_EQ(ast_dump(body),
            "BinOp(left=BinOp(left=Call(func=Name(id='float'), args=[Subscript(value=Name(id='sensors'), "
            "slice=Constant(value=2))], keywords=[]), op=Mult(), right=Constant(value=0.5)), op=Add(), "
            "right=Constant(value=1))");

  EXPECT_EQ(ast_dump(*parse_expression("s[1:3]")),
            "Subscript(value=Name(id='s'), slice=Slice(lower=Constant(value=1), upper=Constant(value=3)))");
  EXPECT_EQ(ast_dump(*parse_expression("s[2,]")), "Subscript(value=Name(id='s'), slice=Tuple(elts=[Constant(value=2)]))");
  EXPECT_EQ(ast_dump(*parse_expression("s[-1]")),
            "Subscript(value=Name(id='s'), slice=UnaryOp(op=USub(), operand=Constant(value=1)))");
  EXPECT_EQ(parse_expression("s[-1]")->b->kind, ExprKind::UnaryOp);
  EXPECT_EQ(parse_expression("s[True]")->b->value, Value(true));
  EXPECT_TRUE(parse_expression("s[b'x']")->b->is_bytes);

  auto params = parse_expression("lambda a, /, b, *c, d=1, **e: 0")->params;
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0].kind, LambdaParam::Kind::PositionalOnly);
  EXPECT_EQ(params[1].kind, LambdaParam::Kind::Ordinary);
  EXPECT_EQ(params[2].kind, LambdaParam::Kind::VarPositional);
  EXPECT_EQ(params[3].kind, LambdaParam::Kind::KeywordOnly);
  ASSERT_TRUE(params[3].default_value);
  EXPECT_EQ(params[4].kind, LambdaParam::Kind::VarKeyword);
  EXPECT_EQ(expr_kind_name(parse_expression("f(x)")->kind), "Call");

  // Breadth-first walk over child_nodes finds every subscript of the
  // parameter, nested lambdas included, but not parameter defaults.
  ExprPtr tree = parse_expression("lambda s, d=s[9]: s[0] + f(s[1], k=(lambda q: s[2]))");
  std::vector<const ExprNode*> queue{tree.get()};
  std::vector<std::string> keys;
  for (size_t i = 0; i < queue.size(); ++i) {
    const ExprNode* n = queue[i];
    if (n->kind == ExprKind::Subscript && n->a->kind == ExprKind::Name && n->a->name == "s")
      keys.push_back(py_repr(n->b->value));
    for (const ExprNode* c : child_nodes(*n)) queue.push_back(c);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(LambdaExpr, OneCompiledMappingServesManyThreads) {
  const LambdaExpr f = LambdaExpr::compile("lambda s: s[0] * 2 + s[1]");
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        if (f(Value::list({i, t})) != Value(2 * i + t)) ++failures[t];
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0);
}

// Integers are Python's: exact at any size. Each case gives the decimal
// digits Python prints for the result.
TEST(LambdaExpr, IntegersStayExactBeyondSixtyFourBits) {
  struct Case {
    const char* text;
    const char* python;
  };
  const Case cases[] = {
      {"lambda s: 2 ** 64", "18446744073709551616"},
      {"lambda s: 9223372036854775807 + 1", "9223372036854775808"},
      {"lambda s: -9223372036854775807 - 2", "-9223372036854775809"},
      {"lambda s: 12345678901234567890123", "12345678901234567890123"},
      {"lambda s: 12345678901234567890123 + 0", "12345678901234567890123"},
      {"lambda s: 1 << 100", "1267650600228229401496703205376"},
      {"lambda s: (1 << 100) >> 99", "2"},
      {"lambda s: -(1 << 100) >> 99", "-2"},
      {"lambda s: (2 ** 64) * (2 ** 64)", "340282366920938463463374607431768211456"},
      {"lambda s: (2 ** 64) // 3", "6148914691236517205"},
      {"lambda s: -(2 ** 64) // 3", "-6148914691236517206"},
      {"lambda s: -(2 ** 64) % 7", "5"},
      {"lambda s: (2 ** 64) - (2 ** 64) + 5", "5"},
      {"lambda s: (-2) ** 63", "-9223372036854775808"},
      {"lambda s: -(-9223372036854775807 - 1)", "9223372036854775808"},
      {"lambda s: abs(-9223372036854775807 - 1)", "9223372036854775808"},
      {"lambda s: ~(2 ** 64)", "-18446744073709551617"},
      {"lambda s: (2 ** 64 + 5) & 0xFF", "5"},
      {"lambda s: -(2 ** 64) | 1", "-18446744073709551615"},
      {"lambda s: (2 ** 65) ^ (2 ** 64)", "55340232221128654848"},
      {"lambda s: 0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695"},
      {"lambda s: int('99999999999999999999')", "99999999999999999999"},
      {"lambda s: int(1e20)", "100000000000000000000"},
      {"lambda s: max(2 ** 64, 3)", "18446744073709551616"},
      {"lambda s: sum([2 ** 63, 2 ** 63])", "18446744073709551616"},
      {"lambda s: str(2 ** 70)", "'1180591620717411303424'"},
      {"lambda s: [2 ** 64]", "[18446744073709551616]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(py_repr(LambdaExpr::compile(c.text)(Value())), c.python);
  }

  struct Truth {
    const char* text;
    bool expected;
  };
  for (const Truth& c : {Truth{"lambda s: 2 ** 64 > 2 ** 63", true}, Truth{"lambda s: 2 ** 64 == 2 ** 64", true},
                         Truth{"lambda s: 2 ** 64 == 18446744073709551616.0", true},
                         Truth{"lambda s: 2 ** 64 + 1 > 18446744073709551616.0", true},
                         Truth{"lambda s: -(2 ** 64) < -1.5", true}, Truth{"lambda s: 2 ** 64 < 1e300", true},
                         Truth{"lambda s: bool(2 ** 64)", true}, Truth{"lambda s: 2 ** 64 in [1, 2 ** 64]", true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LambdaExpr::compile(c.text)(Value()), Value(c.expected));
  }

  // Mixed with floats they give floats, as in Python.
  EXPECT_EQ(LambdaExpr::compile("lambda s: 2 ** 64 * 0.5")(Value()), Value(9223372036854775808.0));
  EXPECT_EQ(LambdaExpr::compile("lambda s: (2 ** 64) / 2")(Value()), Value(9223372036854775808.0));
  EXPECT_EQ(LambdaExpr::compile("lambda s: float(2 ** 64)")(Value()), Value(18446744073709551616.0));
  // Small results come back in the int64 form.
  EXPECT_TRUE(LambdaExpr::compile("lambda s: (2 ** 64) // (2 ** 62)")(Value()).is_int());
  // A sensor reading of that size enters a float observation as its nearest float.
  const Value reading = LambdaExpr::compile("lambda s: [2 ** 64, s]")(Value(1));
  EXPECT_EQ(Box::make(0.0, 1e30, {2})->flatten_sample(reading).to_doubles(),
            (std::vector<double>{18446744073709551616.0, 1.0}));
}

// Python's int has no size cap: results far wider than 64 bits come out
// exact. Each case gives the value Python prints.
TEST(LambdaExpr, WideIntegerResultsAreExact) {
  struct Case {
    const char* text;
    const char* python;
  };
  const Case cases[] = {
      {"lambda s: (1 << 70000) >> 69990", "1024"},
      {"lambda s: 2 ** 100000 % 1000007", "351226"},
      {"lambda s: 7 ** 100000 % 1000000007", "183133701"},
      {"lambda s: pow(3, 100000) % 1000000007", "916902199"},
      {"lambda s: (-3) ** 100001 % 1000003", "602712"},
      {"lambda s: 12345678901234567890 ** 3000 % 999999937", "470548914"},
      {"lambda s: -(2 ** 100001) >> 100000", "-2"},
      {"lambda s: (2 ** 60000) * (2 ** 60000) == 2 ** 120000", "True"},
      {"lambda s: (2 ** 100000 + 1) - 2 ** 100000", "1"},
      {"lambda s: (1 << 10 ** 8) >> (10 ** 8 - 3)", "8"},
      {"lambda s: 2 ** 10 ** 8 > 3 ** 1000", "True"},
      {"lambda s: len(str(2 ** 14000))", "4215"},
      // 0, 1 and -1 stay small whatever the exponent.
      {"lambda s: (-1) ** (10 ** 30 + 1)", "-1"},
      {"lambda s: 1 ** (2 ** 64)", "1"},
      {"lambda s: 0 ** (2 ** 64)", "0"},
      {"lambda s: 0 << (2 ** 70)", "0"},
      {"lambda s: 1 >> (2 ** 70)", "0"},
      {"lambda s: -1 >> (2 ** 70)", "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(py_repr(LambdaExpr::compile(c.text)(Value())), c.python);
  }
}

// What no memory can hold is a clean error before anything is allocated
// (Python tries and fails with MemoryError), and decimal text keeps
// Python's 4300-digit limit.
TEST(LambdaExpr, IntegersNoMemoryHoldsAreCleanErrors) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {"lambda s: 1 << 10 ** 12", "too many digits in integer"},
      {"lambda s: 2 ** 10 ** 12", "too many digits in integer"},
      {"lambda s: 3 ** 10 ** 12", "too many digits in integer"},
      {"lambda s: -5 ** 10 ** 12", "too many digits in integer"},
      {"lambda s: 1 << 2 ** 64", "too many digits in integer"},
      {"lambda s: 2 ** 2 ** 64", "too many digits in integer"},
      {"lambda s: (2 ** 64) ** (2 ** 62)", "too many digits in integer"},
      {"lambda s: (1 << 2 ** 20) ** (2 ** 13)", "too many digits in integer"},
      {"lambda s: (3 ** 1000) ** (10 ** 8)", "too many digits in integer"},
      {"lambda s: str(2 ** 15000)", "Exceeds the limit (4300 digits) for integer string conversion"},
      {"lambda s: 1 << -(2 ** 64)", "negative shift count"},
      {"lambda s: (2 ** 64) // 0", "integer division or modulo by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      LambdaExpr::compile(c.text)(Value());
      ADD_FAILURE() << "evaluated";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}
