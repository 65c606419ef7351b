// ast_dump: the tree in the text form of Python's ast.dump.
#include <string>
#include <unordered_map>

#include "zorvan_core/lambda_expr.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core {
namespace {

// Renders an expression tree as one line of text by recursive descent, appending to a single
// string passed down by reference so that no partial strings are joined on the way up. ast_dump
// starts the walk, dump_into writes one node as its kind name and labelled fields in parentheses,
// and dump_list calls back into it for child sequences, which is why it needs declaring first.
// Which of a node's fields hold the operands depends on its kind, so the cases follow the layout
// the tree was built with.
void dump_into(std::string& out, const ExprNode* n);

void dump_list(std::string& out, const std::vector<ExprPtr>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    dump_into(out, items[i].get());
  }
  out += ']';
}

// Looks up the binary, boolean and comparison spelling of an operator; one missing from the table
// comes back unchanged instead of failing. The signs + and - map to Add and Sub here, so unary
// uses must be told apart by the caller.
std::string op_name(const std::string& op) {
  static const std::unordered_map<std::string, std::string> names = {
      {"+", "Add"},      {"-", "Sub"},      {"*", "Mult"},     {"/", "Div"},      {"//", "FloorDiv"},
      {"%", "Mod"},      {"**", "Pow"},     {"@", "MatMult"},  {"<<", "LShift"},  {">>", "RShift"},
      {"&", "BitAnd"},   {"|", "BitOr"},    {"^", "BitXor"},   {"and", "And"},    {"or", "Or"},
      {"not", "Not"},    {"~", "Invert"},   {"<", "Lt"},       {">", "Gt"},       {"<=", "LtE"},
      {">=", "GtE"},     {"==", "Eq"},      {"!=", "NotEq"},   {"in", "In"},      {"not in", "NotIn"},
      {"is", "Is"},      {"is not", "IsNot"}};
  auto it = names.find(op);
  return it == names.end() ? op : it->second;
}

void dump_into(std::string& out, const ExprNode* n) {
  // An absent child prints as None, for example the key of a dict entry that unpacks another
  // mapping.
  if (!n) {
    out += "None";
    return;
  }
  out += expr_kind_name(n->kind);
  out += '(';
  switch (n->kind) {
    case ExprKind::Constant:
      out += "value=";
      // Both flags are tested before the value because bytes are held as an ordinary string value,
      // which alone would print without its b prefix.
      if (n->is_ellipsis) out += "Ellipsis";
      else if (n->is_bytes) out += "b" + py_repr(n->value);
      else out += py_repr(n->value);
      break;
    case ExprKind::Name: out += "id=" + py_repr(Value(n->name)); break;
    case ExprKind::Tuple:
    case ExprKind::List:
      out += "elts=";
      dump_list(out, n->children);
      break;
    case ExprKind::Dict:
      out += "keys=";
      dump_list(out, n->children);
      out += ", values=";
      dump_list(out, n->values);
      break;
    case ExprKind::UnaryOp:
      // The signs are handled before op_name, which would call them Sub and Add: -x gives
      // op=USub().
      out += std::string("op=") + (n->name == "-" ? "USub" : n->name == "+" ? "UAdd" : op_name(n->name)) +
             "(), operand=";
      dump_into(out, n->a.get());
      break;
    case ExprKind::BinOp:
      out += "left=";
      dump_into(out, n->a.get());
      out += ", op=" + op_name(n->name) + "(), right=";
      dump_into(out, n->b.get());
      break;
    case ExprKind::BoolOp:
      out += "op=" + op_name(n->name) + "(), values=";
      dump_list(out, n->children);
      break;
    case ExprKind::Compare:
      out += "left=";
      dump_into(out, n->a.get());
      out += ", ops=[";
      // Operators and comparators run in parallel after the first operand: a < b <= c gives
      // ops=[Lt(), LtE()] and comparators holding b and c.
      for (size_t i = 0; i < n->ops.size(); ++i) out += (i ? ", " : "") + op_name(n->ops[i]) + "()";
      out += "], comparators=";
      dump_list(out, n->children);
      break;
    case ExprKind::IfExp:
      out += "test=";
      dump_into(out, n->a.get());
      out += ", body=";
      dump_into(out, n->b.get());
      out += ", orelse=";
      dump_into(out, n->c.get());
      break;
    case ExprKind::Call:
      out += "func=";
      dump_into(out, n->a.get());
      out += ", args=";
      dump_list(out, n->children);
      out += ", keywords=[";
      for (size_t i = 0; i < n->keywords.size(); ++i) {
        if (i) out += ", ";
        out += "keyword(";
        // An empty name marks an unpacked mapping argument, so arg= is left out.
        if (!n->keywords[i].first.empty()) out += "arg=" + py_repr(Value(n->keywords[i].first)) + ", ";
        out += "value=";
        dump_into(out, n->keywords[i].second.get());
        out += ')';
      }
      out += ']';
      break;
    case ExprKind::Attribute:
      out += "value=";
      dump_into(out, n->a.get());
      out += ", attr=" + py_repr(Value(n->name));
      break;
    case ExprKind::Subscript:
      out += "value=";
      dump_into(out, n->a.get());
      out += ", slice=";
      dump_into(out, n->b.get());
      break;
    case ExprKind::Slice: {
      // Tracks whether a part was already written, since the first one present may be any of the
      // three: [:5:2] starts at upper.
      bool any = false;
      const std::pair<const char*, const ExprNode*> parts[] = {
          {"lower", n->a.get()}, {"upper", n->b.get()}, {"step", n->c.get()}};
      for (const auto& [label, part] : parts) {
        if (!part) continue;
        if (any) out += ", ";
        out += label;
        out += '=';
        dump_into(out, part);
        any = true;
      }
      break;
    }
    case ExprKind::Starred:
      out += "value=";
      dump_into(out, n->a.get());
      break;
    case ExprKind::Lambda:
      out += "args=[";
      for (size_t i = 0; i < n->params.size(); ++i) out += (i ? ", " : "") + py_repr(Value(n->params[i].name));
      out += "], body=";
      dump_into(out, n->a.get());
      break;
  }
  out += ')';
}

}  // namespace

std::string ast_dump(const ExprNode& node) {
  std::string out;
  dump_into(out, &node);
  return out;
}

}  // namespace zorvan_core
