// The tree walker: evaluates a syntax tree over Value, reading names from
// the scope and calling only the builtins table.
#include <cstring>
#include <limits>
#include <optional>

#include "zorvan_core/lambda/ast.h"
#include "zorvan_core/lambda/builtins.h"
#include "zorvan_core/lambda/value_ops.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::lambda {
namespace {

// Computes the value of an expression by walking its tree recursively, with names taken from the
// scope and calls limited to the builtins table. Two entry points call each other: eval returns a
// value, while eval_ref returns a reference into existing data where it can, so that a path
// through large nested data is not copied at each step. Subscripts and ordinary attributes go from
// eval to eval_ref, and what eval_ref cannot resolve itself goes back to eval; the split between
// them must stay exact or the two would recurse without end. The class has no fields, so state
// travels in the arguments.
class Evaluator {
 public:
  // Evaluates `n` without copying when the result already lives in the
  // argument (a name, a dict entry or sequence item of it); otherwise the
  // result is computed into `storage`.
  const Value& eval_ref(const ExprNode& n, const Scope& scope, Value& storage) const {
    // A name missing from the scope falls through to eval at the bottom, which raises the fitting
    // error.
    if (n.kind == ExprKind::Name) {
      if (const Value* v = scope.find(n.name)) return *v;
    } else if (n.kind == ExprKind::Subscript) {
      Value target_storage;
      const Value& target = eval_ref(*n.a, scope, target_storage);
      if ((target.is_dict() || target.is_sequence()) && n.b->kind != ExprKind::Slice) {
        const Value& item = item_ref(target, eval(*n.b, scope));
        // The address tells where the item lives. If the target was found in existing data, the
        // item outlives this call and can be returned directly; if it was computed into
        // target_storage, it dies on return and the item must be copied out first. For a['b']['c']
        // with a in the scope, both levels pass on references and nothing is copied.
        if (&target != &target_storage) return item;
        storage = item;  // the target was a temporary
        return storage;
      }
      // Slices, and items of targets that are neither dicts nor sequences, build a new value, so
      // they always land in storage.
      storage = subscript(target, *n.b, scope);
      return storage;
    } else if (n.kind == ExprKind::Attribute && !(n.a->kind == ExprKind::Name && is_namespace(n.a->name) &&
                                                 !scope.find(n.a->name))) {
      Value target_storage;
      const Value& target = eval_ref(*n.a, scope, target_storage);
      if (target.is_dict()) {
        const Value* item = target.find(n.name);
        if (!item) throw KeyError("'" + n.name + "' (keys: " + key_list(target.as_dict()) + ")");
        // Same lifetime rule as for subscripts: an entry of a temporary dict must be copied before
        // that dict goes away.
        if (&target != &target_storage) return *item;
        storage = *item;
        return storage;
      }
      storage = attribute_of(target, n.name);
      return storage;
    }
    // Everything else (eval never sends a subscript or a non-module
    // attribute back here).
    storage = eval(n, scope);
    return storage;
  }

  Value eval(const ExprNode& n, const Scope& scope) const {
    switch (n.kind) {
      case ExprKind::Constant:
        if (n.is_bytes) type_error("bytes literals are not supported in sensor expressions");
        if (n.is_ellipsis) type_error("Ellipsis is not supported in sensor expressions");
        return n.value;
      case ExprKind::Name: {
        // The scope is searched first, so a sensor name that equals a builtin or a namespace hides
        // it.
        if (const Value* v = scope.find(n.name)) return *v;
        // A bare max or math gets its own message here, since calling it that the name is not
        // defined would mislead.
        if (builtins().count(n.name) || is_namespace(n.name))
          type_error("'" + n.name + "' can only be called in a sensor expression");
        throw ValueError("name '" + n.name + "' is not defined");
      }
      case ExprKind::Tuple: return Value(Tuple{elements(n, scope)});
      case ExprKind::List: return Value(elements(n, scope));
      case ExprKind::Dict: {
        Dict out;
        for (size_t i = 0; i < n.children.size(); ++i) {
          Value v = eval(*n.values[i], scope);
          // An entry without a key unpacks a mapping into the result. Entries are applied in
          // source order through set, so the position of the unpacking among the other keys
          // matters.
          if (!n.children[i]) {
            if (!v.is_dict()) type_error("'" + type_name(v) + "' object is not a mapping");
            for (const auto& [k, item] : v.as_dict()) out.set(k, item);
            continue;
          }
          Value k = eval(*n.children[i], scope);
          if (!k.is_string()) type_error("dict keys in sensor expressions must be strings, not " + type_name(k));
          out.set(k.as_string(), std::move(v));
        }
        return Value(std::move(out));
      }
      case ExprKind::UnaryOp: return unary(n.name, eval(*n.a, scope));
      case ExprKind::BinOp: return arith(n.name, eval(*n.a, scope), eval(*n.b, scope));
      case ExprKind::BoolOp: {
        // Yields the deciding operand itself, not a bool: 0 or 5 finds 0 false, moves on and
        // returns 5. Later operands are not evaluated once the outcome is fixed, so a name they
        // use may even be undefined. If no operand decides, the last one is the result.
        Value v;
        for (const auto& child : n.children) {
          v = eval(*child, scope);
          bool t = scalarize(v).truthy();
          if ((n.name == "and" && !t) || (n.name == "or" && t)) return v;
        }
        return v;
      }
      case ExprKind::Compare: {
        // Operands are taken by reference so that comparing against a large container does not
        // copy it. In a < b < c the middle operand is evaluated once and serves both comparisons,
        // and the first false one ends the chain before c is touched.
        Value left_storage, right_storage;
        const Value* left = &eval_ref(*n.a, scope, left_storage);
        for (size_t i = 0; i < n.ops.size(); ++i) {
          Value next_storage;
          const Value& right = eval_ref(*n.children[i], scope, next_storage);
          if (!compare_one(n.ops[i], *left, right)) return Value(false);
          // The right operand becomes the next left one; keep it alive.
          if (&right == &next_storage) {
            // next_storage ends with this iteration, so a computed operand moves to the outer
            // variable. Overwriting that is fine at this point because the comparison that used
            // its old content has finished.
            right_storage = std::move(next_storage);
            left = &right_storage;
          } else {
            left = &right;
          }
        }
        return Value(true);
      }
      case ExprKind::IfExp:
        // Just the chosen branch is evaluated, so a condition can guard an expression that would
        // otherwise raise.
        return scalarize(eval(*n.a, scope)).truthy() ? eval(*n.b, scope) : eval(*n.c, scope);
      case ExprKind::Call: return call(n, scope);
      case ExprKind::Attribute:
      case ExprKind::Subscript: {
        // Module constants such as math.pi must be taken out here: eval_ref hands exactly this
        // case back to eval, and sending it there would loop. A scope entry named like the module
        // turns the expression into an ordinary attribute lookup.
        if (n.kind == ExprKind::Attribute && n.a->kind == ExprKind::Name && is_namespace(n.a->name) &&
            !scope.find(n.a->name))
          return attribute(n, scope);
        Value storage;
        const Value& result = eval_ref(n, scope, storage);
        // Moves a computed result out of the local storage; a reference into existing data is
        // copied instead, because the caller receives a value of its own.
        return &result == &storage ? std::move(storage) : result;
      }
      // Legal slices are consumed by subscript, and starred items by elements and call, before
      // they get here. A slice nested in a tuple index is evaluated through elements, so it ends
      // in this error.
      case ExprKind::Slice: type_error("a slice is only allowed inside a subscript");
      case ExprKind::Starred: type_error("starred expressions are only allowed in calls and lists");
      case ExprKind::Lambda: type_error("lambda values are not supported inside sensor expressions");
    }
    type_error("unsupported expression");
  }

 private:
  List elements(const ExprNode& n, const Scope& scope) const {
    List out;
    out.reserve(n.children.size());
    for (const auto& child : n.children) {
      // A starred item contributes all the items of its value in place: [*a, 1] with two items in
      // a gives three.
      if (child->kind == ExprKind::Starred) {
        for (auto& item : iterate(eval(*child->a, scope), "unpacking")) out.push_back(std::move(item));
      } else {
        out.push_back(eval(*child, scope));
      }
    }
    return out;
  }

  static Value unary(const std::string& op, const Value& operand) {
    // Handled before the array branch, so it asks scalarize and truthy for an answer instead of
    // working element by element.
    if (op == "not") return Value(!scalarize(operand).truthy());
    Value v = scalarize(operand);
    if (v.is_array()) {
      if (op == "-") return map_array(v.as_array(), [](double x) { return -x; });
      if (op == "+") return map_array(v.as_array(), [](double x) { return x; });
      type_error("bad operand type for unary " + op + ": 'ndarray'");
    }
    // Inversion accepts integers alone and so comes before the wider numeric check that + and -
    // share. For example, ~5 gives -6.
    if (op == "~") {
      if (!is_integral(v)) type_error("bad operand type for unary ~: '" + type_name(v) + "'");
      if (v.is_bigint()) return Value::integer(v.as_bigint().bit_not());
      return Value(~v.as_int());
    }
    if (!is_numeric(v)) type_error("bad operand type for unary " + op + ": '" + type_name(v) + "'");
    if (op == "+") return is_integral(v) && !v.is_bigint() ? Value(v.as_int()) : v;
    if (v.is_bigint()) return Value::integer(-v.as_bigint());
    if (is_integral(v)) {
      int64_t x = v.as_int();
      // The lowest 64-bit integer has no positive counterpart in 64 bits and negating it would
      // overflow, so that one value goes through BigInt.
      if (x == std::numeric_limits<int64_t>::min()) return Value::integer(-BigInt(x));
      return Value(-x);
    }
    return Value(-v.as_double());
  }

  Value call(const ExprNode& n, const Scope& scope) const {
    std::string fn;
    const ExprNode& f = *n.a;
    // A name counts as a function only while the scope does not define it. With a sensor called
    // max in the scope, max(1, 2) falls to the last branch and reports that its value is not
    // callable.
    if (f.kind == ExprKind::Name && !scope.find(f.name)) {
      fn = f.name;
    } else if (f.kind == ExprKind::Attribute && f.a->kind == ExprKind::Name && is_namespace(f.a->name) &&
               !scope.find(f.a->name)) {
      fn = f.name;
      // The namespace is not tied to particular functions: each exposes the whole table, so the
      // check is for the function name alone.
      if (!builtins().count(fn)) throw ValueError("module '" + f.a->name + "' has no function '" + fn + "'");
    } else {
      Value callee = eval(f, scope);
      type_error("'" + type_name(callee) + "' object is not callable");
    }
    auto it = builtins().find(fn);
    if (it == builtins().end())
      throw ValueError("name '" + fn + "' is not defined (sensor expressions may call only: " +
                       known_functions() + ")");
    // Checked before the arguments are evaluated, so this error comes ahead of those the arguments
    // could raise.
    if (!n.keywords.empty()) type_error(fn + "() takes no keyword arguments");
    Args args;
    for (const auto& child : n.children) {
      if (child->kind == ExprKind::Starred) {
        // A starred argument is spread into separate ones, which means the builtin sees the final
        // count and not the written one.
        for (auto& item : iterate(eval(*child->a, scope), fn)) args.push_back(std::move(item));
      } else {
        args.push_back(eval(*child, scope));
      }
    }
    return it->second(args);
  }

  static std::string known_functions() {
    std::vector<std::string> names;
    for (const auto& [name, _] : builtins()) names.push_back(name);
    // The table is an unordered map, so without sorting the order in the message would be
    // unspecified.
    std::sort(names.begin(), names.end());
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
  }

  Value attribute(const ExprNode& n, const Scope& scope) const {
    if (n.a->kind == ExprKind::Name && is_namespace(n.a->name) && !scope.find(n.a->name)) {
      if (auto c = namespace_constant(n.name)) return *c;
      if (builtins().count(n.name)) type_error("'" + n.a->name + "." + n.name + "' can only be called");
      throw ValueError("module '" + n.a->name + "' has no attribute '" + n.name + "'");
    }
    return attribute_of(eval(*n.a, scope), n.name);
  }

  // An attribute of a value: a dict entry, or an array's shape, ndim or size.
  static Value attribute_of(const Value& v, const std::string& name) {
    if (v.is_dict()) {
      const Value* item = v.find(name);
      if (!item) throw KeyError("'" + name + "' (keys: " + key_list(v.as_dict()) + ")");
      return *item;
    }
    if (v.is_array()) {
      const NdArray& a = v.as_array();
      if (name == "shape") {
        Tuple t;
        for (int64_t s : a.shape()) t.items.emplace_back(s);
        return Value(std::move(t));
      }
      if (name == "ndim") return Value(static_cast<int64_t>(a.ndim()));
      if (name == "size") return Value(a.size());
    }
    type_error("'" + type_name(v) + "' object has no attribute '" + name + "'");
  }

  static std::string key_list(const Dict& d) {
    std::string out;
    size_t i = 0;
    for (const auto& [k, _] : d) out += (i++ ? ", " : "") + py_repr(Value(k));
    // An empty dict is reported as none, so that the message does not end in a blank list.
    return out.empty() ? "none" : out;
  }

  std::optional<int64_t> optional_index(const ExprPtr& p, const Scope& scope) const {
    // An omitted bound and one that evaluates to null are treated alike: x[None:2] selects the
    // same as x[:2].
    if (!p) return std::nullopt;
    Value v = eval(*p, scope);
    if (v.is_null()) return std::nullopt;
    return to_index(v, "slice");
  }

  Value subscript(const Value& target, const ExprNode& index, const Scope& scope) const {
    if (index.kind == ExprKind::Slice) {
      auto lo = optional_index(index.a, scope);
      auto hi = optional_index(index.b, scope);
      auto step = optional_index(index.c, scope);
      return slice(target, lo, hi, step);
    }
    Value key = eval(index, scope);
    if (target.is_dict() || target.is_sequence()) return item_ref(target, key);
    if (target.is_string()) {
      const auto& s = target.as_string();
      int64_t i = normalize_index(to_index(key, "string"), static_cast<int64_t>(s.size()), "string");
      return Value(std::string(1, s[static_cast<size_t>(i)]));
    }
    if (target.is_array()) return array_subscript(target.as_array(), key);
    type_error("'" + type_name(target) + "' object is not subscriptable");
  }

  // The entry of a dict or the item of a list or tuple that `key` selects.
  static const Value& item_ref(const Value& target, const Value& key) {
    if (target.is_dict()) {
      // Dicts are looked up by string only; a number is refused here and not converted to text.
      if (!key.is_string()) throw KeyError(py_repr(key) + " (sensor maps are keyed by text)");
      const Value* item = target.find(key.as_string());
      if (!item) throw KeyError(py_repr(key) + " (keys: " + key_list(target.as_dict()) + ")");
      return *item;
    }
    const auto& items = target.items();
    // The reference points into the target and is valid only as long as the target is, which is
    // what eval_ref checks by address.
    return items[static_cast<size_t>(
        normalize_index(to_index(key, type_name(target)), static_cast<int64_t>(items.size()), type_name(target)))];
  }

  static Value array_subscript(const NdArray& a, const Value& key) {
    if (a.ndim() == 0) throw IndexError("too many indices for array: array is 0-dimensional");
    std::vector<int64_t> idx;
    // A tuple key gives one index per axis, starting with the first; fewer indices than axes
    // select a sub-array.
    if (key.is_tuple()) {
      for (const auto& k : key.as_tuple().items) idx.push_back(to_index(k, "array"));
    } else {
      idx.push_back(to_index(key, "array"));
    }
    if (static_cast<int>(idx.size()) > a.ndim())
      throw IndexError("too many indices for array: array is " + std::to_string(a.ndim()) +
                       "-dimensional, but " + std::to_string(idx.size()) + " were indexed");
    // Builds the row-major position over the indexed axes. For shape (2, 3, 4) and index (1, 2) it
    // goes 0*2+1 = 1, then 1*3+2 = 5, the sixth block of 4 elements.
    int64_t flat = 0;
    const Shape& shape = a.shape();
    for (size_t d = 0; d < idx.size(); ++d) {
      int64_t i = normalize_index(idx[d], shape[d], "array axis " + std::to_string(d));
      flat = flat * shape[d] + i;
    }
    if (static_cast<int>(idx.size()) == a.ndim()) return array_item(a, flat);
    // A sub-array: the remaining axes of the row at `flat`.
    Shape rest(shape.begin() + static_cast<long>(idx.size()), shape.end());
    // The number of elements in one such block. In the example above it is 4, so copying starts at
    // element 5*4 = 20. The data is copied, so the result does not refer to the source array.
    int64_t count = 1;
    for (int64_t s : rest) count *= s;
    NdArray out(a.dtype(), rest);
    std::memcpy(out.raw(), static_cast<const std::byte*>(a.raw()) + flat * count * static_cast<int64_t>(a.item_size()),
                static_cast<size_t>(count) * a.item_size());
    return Value(std::move(out));
  }

  static Value slice(const Value& target, std::optional<int64_t> lo, std::optional<int64_t> hi,
                     std::optional<int64_t> step) {
    if (target.is_sequence()) {
      const auto& items = target.items();
      List out;
      for (int64_t i : slice_positions(lo, hi, step, static_cast<int64_t>(items.size())))
        out.push_back(items[static_cast<size_t>(i)]);
      if (target.is_tuple()) return Value(Tuple{std::move(out)});
      return Value(std::move(out));
    }
    if (target.is_string()) {
      const auto& s = target.as_string();
      std::string out;
      for (int64_t i : slice_positions(lo, hi, step, static_cast<int64_t>(s.size())))
        out += s[static_cast<size_t>(i)];
      return Value(std::move(out));
    }
    if (target.is_array()) {
      const NdArray& a = target.as_array();
      if (a.ndim() == 0) throw IndexError("too many indices for array: array is 0-dimensional");
      auto rows = slice_positions(lo, hi, step, a.shape()[0]);
      // Only the first axis is sliced and the others keep their length: [::2] on shape (5, 3)
      // takes rows 0, 2 and 4 and gives shape (3, 3).
      Shape shape = a.shape();
      shape[0] = static_cast<int64_t>(rows.size());
      NdArray out(a.dtype(), shape);
      // The bytes of one row across all remaining axes. An empty first axis would divide by zero,
      // and no rows are copied then anyway.
      const size_t row_bytes = a.shape()[0] == 0 ? 0 : a.nbytes() / static_cast<size_t>(a.shape()[0]);
      for (size_t r = 0; r < rows.size(); ++r)
        std::memcpy(static_cast<std::byte*>(out.raw()) + r * row_bytes,
                    static_cast<const std::byte*>(a.raw()) + static_cast<size_t>(rows[r]) * row_bytes, row_bytes);
      return Value(std::move(out));
    }
    type_error("'" + type_name(target) + "' object is not subscriptable");
  }
};

}  // namespace

Value evaluate(const ExprNode& node, const Scope& scope) { return Evaluator().eval(node, scope); }

}  // namespace zorvan_core::lambda
