/*
 * Checks an evaluator of ONNX models against small graphs built in memory, with expected outputs
 * worked out by hand. Graph assembles the protobuf model, the evaluator is constructed from it,
 * and run() takes named arrays and returns named outputs. The tests cover arithmetic,
 * broadcasting, masking, shape handling and float rounding, and then the errors. Problems in the
 * graph surface at construction, problems in the feeds when run() is called, and unreadable files
 * in from_file().
 */
#include "zorvan_train/utils/onnx_eval.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/test_support.h"
#include "zorvan_core/errors.h"

namespace {

using zorvan_core::DType;
using zorvan_core::NdArray;
using zorvan_train::utils::OnnxEvaluator;

// Builds small graphs node by node.
class Graph {
 public:
  Graph() {
    model_.set_ir_version(8);
    auto* op = model_.add_opset_import();
    op->set_domain("");
    // The version decides how operators are read. ReduceMax takes its axes as an attribute before
    // opset 18, and the mask test passes them that way.
    op->set_version(15);
  }
  // This and the other calls that return the graph itself can be chained; node() returns the new
  // node instead, so that attributes can be attached to it.
  Graph& input(const std::string& name, int32_t type, std::vector<int64_t> shape) {
    info(model_.mutable_graph()->add_input(), name, type, shape);
    return *this;
  }
  // No shape is declared for an output, so the tests take it from the array that run() returns.
  Graph& output(const std::string& name, int32_t type = onnx::TensorProto::FLOAT) {
    auto* v = model_.mutable_graph()->add_output();
    v->set_name(name);
    v->mutable_type()->mutable_tensor_type()->set_elem_type(type);
    return *this;
  }
  Graph& floats(const std::string& name, std::vector<float> values, std::vector<int64_t> dims) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    // With empty dims the loop adds nothing and the tensor is a scalar, as fmin and zero are in
    // the mask test.
    for (auto d : dims) t->add_dims(d);
    // The values go in as raw bytes here, while ints() fills the typed int64_data field, so the
    // evaluator has to read both ways of storing a tensor.
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    return *this;
  }
  Graph& ints(const std::string& name, std::vector<int64_t> values, std::vector<int64_t> dims) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    for (auto d : dims) t->add_dims(d);
    for (auto v : values) t->add_int64_data(v);
    return *this;
  }
  // The returned reference points into model_, which owns the node, so it must not outlive the
  // graph. Adding further nodes does not move it.
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> in, std::string out) {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(op + out);
    for (auto& i : in) n->add_input(i);
    n->add_output(out);
    return *n;
  }
  static void attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    // The type has to be set along with the value, because it tells a reader which field of the
    // attribute holds the data.
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  static void attr_ints(onnx::NodeProto& n, const std::string& name, std::vector<int64_t> v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
  }
  const onnx::ModelProto& model() const { return model_; }

 private:
  static void info(onnx::ValueInfoProto* v, const std::string& name, int32_t type, const std::vector<int64_t>& shape) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(type);
    for (auto d : shape) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  onnx::ModelProto model_;
};

NdArray f32(std::vector<float> v, zorvan_core::Shape shape) { return NdArray::from_vector(v, shape); }

std::vector<double> values(const NdArray& a) { return a.to_doubles(); }

TEST(OnnxEvaluator, GemmWithTransposedWeightAndBroadcastBias) {
  Graph g;
  g.input("x", 1, {2, 3}).floats("W", {1, 2, 3, 4, 5, 6}, {2, 3}).floats("b", {10, 20}, {2});
  auto& n = g.node("Gemm", {"x", "W", "b"}, "y");
  // x and W are both 2x3, so they can be multiplied only with W transposed to 3x2, which gives a
  // 2x2 result.
  Graph::attr(n, "transB", 1);
  g.output("y");
  OnnxEvaluator ev(g.model());
  auto out = ev.run({{"x", f32({1, 0, -1, 0.5f, 0.5f, 0.5f}, {2, 3})}});
  const NdArray& y = out.at("y");
  EXPECT_EQ(y.shape(), (zorvan_core::Shape{2, 2}));
  EXPECT_EQ(y.dtype(), DType::Float32);
  // The first entry is 1*1 + 0*2 - 1*3 + 10 = 8, with b added to each row. The numbers here are
  // exact in float, so no tolerance is needed.
  EXPECT_EQ(values(y), (std::vector<double>{1 - 3 + 10, 4 - 6 + 20, 3 + 10, 7.5 + 20}));
}

TEST(OnnxEvaluator, MaskArithmeticWithAllZeroRule) {
  // where(max(|m|) == 0, logits, logits + max(log(m), FLOAT_MIN)), the
  // exporter's mask rule, exercises Cast, Log, Max, Abs, ReduceMax, Equal
  // and Where with broadcasting.
  const float lowest = std::numeric_limits<float>::lowest();
  Graph g;
  g.input("logits", 1, {1, 3}).input("mask", 11, {1, 3});
  g.floats("fmin", {lowest}, {}).floats("zero", {0.0f}, {});
  // The mask is fed as doubles and the logits as floats, so the mask is converted before the two
  // are combined.
  Graph::attr(g.node("Cast", {"mask"}, "m"), "to", 1);
  g.node("Log", {"m"}, "logm");
  // The log of a zero mask entry is minus infinity. Max lifts it to the lowest finite float, so
  // the masked logit stays finite.
  g.node("Max", {"logm", "fmin"}, "inf");
  g.node("Add", {"logits", "inf"}, "masked");
  g.node("Abs", {"m"}, "absm");
  auto& r = g.node("ReduceMax", {"absm"}, "mx");
  Graph::attr_ints(r, "axes", {1});
  // Keeping the reduced axis gives mx the shape {1, 1}, so the single comparison result broadcasts
  // over all three logits in Where.
  Graph::attr(r, "keepdims", 1);
  g.node("Equal", {"mx", "zero"}, "none");
  g.node("Where", {"none", "logits", "masked"}, "out");
  g.output("out");
  OnnxEvaluator ev(g.model());
  const NdArray logits = f32({0.5f, -1.0f, 2.0f}, {1, 3});

  struct Case {
    std::vector<double> mask;
    std::vector<double> expected;
  };
  // The -1.0 is lost in rounding next to a number this large, so the value equals lowest itself.
  const double b_masked = static_cast<double>(static_cast<float>(-1.0 + lowest));
  // A fractional mask entry shifts the logit instead of blocking it: log(0.5) is about -0.693,
  // which gives about -1.693.
  const double half = static_cast<double>(static_cast<float>(-1.0f + std::log(0.5f)));
  const std::vector<Case> cases = {
      {{1, 1, 1}, {0.5, -1.0, 2.0}},
      {{1, 0, 1}, {0.5, b_masked, 2.0}},
      {{1, 0.5, 1}, {0.5, half, 2.0}},
      {{0, 0, 0}, {0.5, -1.0, 2.0}},  // nothing allowed: unmasked
  };
  for (const auto& c : cases) {
    auto out = ev.run({{"logits", logits}, {"mask", NdArray::from_vector(c.mask, {1, 3})}});
    const auto got = values(out.at("out"));
    // The tolerance grows with the expected value, since an absolute 1e-6 would mean nothing near
    // 3.4e38. The floor of 1.0 keeps it at 1e-6 for small values.
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6 * std::max(1.0, std::fabs(c.expected[i])));
  }
}

TEST(OnnxEvaluator, ShapeOperators) {
  Graph g;
  g.input("x", 1, {1, 4});
  // In a Reshape, 0 copies the input's dimension and -1 is worked out from what remains, so {0,
  // -1} applied to a {1, 3} array gives {1, 3} again.
  g.floats("pad", {9.0f}, {1, 1}).ints("idx", {3, 0, 4}, {3}).ints("shape", {0, -1}, {2}).ints("flat", {4}, {1});
  Graph::attr(g.node("Concat", {"x", "pad"}, "ext"), "axis", 1);
  // ext holds 1, 2, 3, 4, 9, so the indices 3, 0, 4 pick 4, 1, 9. Index 4 reaches the value added
  // by Concat.
  Graph::attr(g.node("Gather", {"ext", "idx"}, "picked"), "axis", 1);
  g.node("Reshape", {"picked", "shape"}, "kept");
  g.node("Reshape", {"x", "flat"}, "flatx");
  g.output("picked").output("kept").output("flatx");
  OnnxEvaluator ev(g.model());
  auto out = ev.run({{"x", f32({1, 2, 3, 4}, {1, 4})}});
  EXPECT_EQ(values(out.at("picked")), (std::vector<double>{4, 1, 9}));
  EXPECT_EQ(out.at("picked").shape(), (zorvan_core::Shape{1, 3}));
  EXPECT_EQ(out.at("kept").shape(), (zorvan_core::Shape{1, 3}));
  EXPECT_EQ(out.at("flatx").shape(), (zorvan_core::Shape{4}));
}

TEST(OnnxEvaluator, FloatResultsAreRoundedToFloat) {
  Graph g;
  g.input("x", 11, {1});
  Graph::attr(g.node("Cast", {"x"}, "f"), "to", 1);
  g.node("Tanh", {"f"}, "t");
  g.output("t");
  OnnxEvaluator ev(g.model());
  auto out = ev.run({{"x", NdArray::from_vector(std::vector<double>{0.1}, {1})}});
  // The input 0.1 is first rounded to 0.1f, the tanh of that is taken in double, and the result is
  // rounded to float. A result left in double would fail this exact comparison.
  EXPECT_EQ(out.at("t").get(0), static_cast<double>(static_cast<float>(std::tanh(static_cast<double>(0.1f)))));
}

TEST(OnnxEvaluator, RejectsWhatItCannotRunAndBadFeeds) {
  {
    Graph g;
    g.input("x", 1, {1, 2});
    g.node("Softmax", {"x"}, "y");
    g.output("y");
    try {
      OnnxEvaluator ev(g.model());
      // Reached only if construction succeeds; an exception of another type is not caught below
      // and fails the test as well.
      FAIL() << "unsupported operator accepted";
    } catch (const zorvan_core::NotImplementedError& e) {
      EXPECT_NE(std::string(e.what()).find("Softmax"), std::string::npos);
    }
  }
  {
    Graph g;
    g.input("x", 1, {1, 2});
    g.node("Add", {"x", "ghost"}, "y");
    g.output("y");
    // ghost is neither an input, an initializer nor the output of a node, and this is noticed
    // before anything is fed.
    EXPECT_THROW(OnnxEvaluator ev(g.model()), zorvan_core::ValueError);
  }
  Graph g;
  // No node reads m, yet it is a declared input, so it still has to be fed.
  g.input("x", 1, {1, 2}).input("m", 11, {1, 2});
  g.node("Identity", {"x"}, "y");
  g.output("y");
  OnnxEvaluator ev(g.model());
  const NdArray x = f32({1, 2}, {1, 2});
  const NdArray m = NdArray::from_vector(std::vector<double>{1, 1}, {1, 2});
  EXPECT_TRUE(ev.has_input("m"));
  EXPECT_THROW(ev.run({{"x", x}}), zorvan_core::ValueError);                          // missing m
  EXPECT_THROW(ev.run({{"x", x}, {"m", m}, {"extra", x}}), zorvan_core::KeyError);   // unknown feed
  EXPECT_THROW(ev.run({{"x", f32({1, 2, 3}, {1, 3})}, {"m", m}}), zorvan_core::ValueError);  // shape
  EXPECT_THROW(ev.run({{"x", m}, {"m", m}}), zorvan_core::ValueError);               // element type
  // The second argument names the wanted outputs, and a name the graph does not have is refused.
  EXPECT_THROW(ev.run({{"x", x}, {"m", m}}, {"nope"}), zorvan_core::KeyError);
  // The same evaluator still gives the right answer after the rejected calls above.
  EXPECT_EQ(values(ev.run({{"x", x}, {"m", m}}).at("y")), (std::vector<double>{1, 2}));
}

TEST(OnnxEvaluator, FromFileNamesTheBadPath) {
  zorvan_test::TempDir dir;
  const std::string path = dir.file("garbage.onnx");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // from_file reads it.
  std::ofstream(path) << "not a model";
  try {
    OnnxEvaluator::from_file(path);
    FAIL() << "garbage parsed";
  } catch (const zorvan_core::IOError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  EXPECT_THROW(OnnxEvaluator::from_file(dir.file("missing.onnx")), zorvan_core::IOError);
}

}  // namespace
