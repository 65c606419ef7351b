// A small reference evaluator for ONNX graphs built from the operators our
// policy exporter emits (Gemm, MatMul, element-wise arithmetic and
// activations, Log, Max/Min, Clip, Cast, reductions, Equal/Where, Reshape,
// Concat, Gather, Constant, ...). The exporter runs every file it writes
// through it and compares the result with the torch module, so a wrong graph
// is caught at export time without an external runtime.
//
// Numerics follow the ONNX definitions: float tensors are computed in double
// and rounded to float after every operator, so results agree with a float
// runtime to far within export tolerances. Broadcasting is NumPy's.
//
// An OnnxEvaluator is immutable after construction; `run` may be called from
// several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zorvan_core/ndarray.h"

namespace onnx {
class ModelProto;
}

namespace zorvan_train::utils {

// Declared graph input or output: name, ONNX element type, fixed shape (-1
// for a dimension that is symbolic or unknown).
struct OnnxValueInfo {
  std::string name;
  int32_t elem_type = 0;
  std::vector<int64_t> shape;
};

class OnnxEvaluator {
 public:
  // Throws NotImplementedError naming the first operator it cannot run, and
  // ValueError on a graph whose node inputs are never produced.
  explicit OnnxEvaluator(const onnx::ModelProto& model);
  ~OnnxEvaluator();
  OnnxEvaluator(OnnxEvaluator&&) noexcept;
  OnnxEvaluator& operator=(OnnxEvaluator&&) noexcept;

  // Parses the file; IOError naming the path when it cannot be read or parsed.
  static OnnxEvaluator from_file(const std::filesystem::path& path);

  const std::vector<OnnxValueInfo>& inputs() const;
  const std::vector<OnnxValueInfo>& outputs() const;
  bool has_input(const std::string& name) const;

  // Runs the graph. Every declared input must be fed, with the declared
  // element type and shape (ValueError naming the input otherwise); a feed
  // that names no input is a KeyError. `output_names` empty means all graph
  // outputs, in declaration order. Results come back in NdArray form
  // (float32, float64, int64 or bool).
  std::map<std::string, zorvan_core::NdArray> run(
      const std::map<std::string, zorvan_core::NdArray>& feeds,
      const std::vector<std::string>& output_names = {}) const;

  // ONNX element types the evaluator works with.
  static constexpr int32_t kFloat = 1;
  static constexpr int32_t kBool = 9;
  static constexpr int32_t kInt64 = 7;
  static constexpr int32_t kDouble = 11;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvan_train::utils
