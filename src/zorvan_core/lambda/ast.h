// Internal interface between the parts of the mapping-expression reader
// (lexer, parser, dump, evaluator). Only the lambda_expr module and its parts
// include it; everyone else uses zorvan_core/lambda_expr.h.
//
// Everything here is a pure function of its arguments; trees and scopes may
// be shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "zorvan_core/lambda_expr.h"
#include "zorvan_core/value.h"

namespace zorvan_core::lambda {

// Throws LambdaSyntaxError with the position appended to the message.
[[noreturn]] void syntax_error(const std::string& what, size_t offset);

// ---------------------------------------------------------------- tokens

enum class Tok : uint8_t { Name, Keyword, Number, String, Op, End };

struct Token {
  Tok type = Tok::End;
  std::string text;  // name, keyword or operator
  Value value;       // number or string literal
  bool is_bytes = false;
  size_t offset = 0;
};

// Splits the text into tokens, ending with one Tok::End at the text's end.
// Throws LambdaSyntaxError.
std::vector<Token> tokenize(std::string_view text);

// ---------------------------------------------------------------- parser

// Parses the tokens as one expression (a bare comma list is a Tuple). Throws
// LambdaSyntaxError.
ExprPtr parse_tokens(std::vector<Token> tokens);

// ---------------------------------------------------------------- evaluation

// The lambda's parameters. The argument is referred to, not copied: a
// mapping usually reads one small part of a large sensor map.
struct Scope {
  boost::container::small_vector<std::pair<std::string_view, const Value*>, 4> vars;
  const Value* find(std::string_view name) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
};

// Evaluates `node` with the names in `scope` bound. Throws TypeError /
// ValueError / KeyError / IndexError describing the failing operation.
Value evaluate(const ExprNode& node, const Scope& scope);

}  // namespace zorvan_core::lambda
