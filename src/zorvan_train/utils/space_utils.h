// Conversions between the system's dynamic values (Value / NdArray) and
// libtorch tensors, and the flattening helpers the policy modules, the
// skill processors and the event path share. Plain functions without state;
// safe to call from any thread.
#pragma once

#include <torch/torch.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/ndarray.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_train::utils {

// Ordered name -> tensor map: the tensor form of a dict of arrays. Order is
// the dict's insertion order, which every flattening relies on.
using TensorDict = std::vector<std::pair<std::string, torch::Tensor>>;

torch::ScalarType to_torch_dtype(zorvan_core::DType dtype);
zorvan_core::DType from_torch_dtype(torch::ScalarType dtype);

// Copies an array into a new CPU tensor of the same shape and element type.
torch::Tensor to_tensor(const zorvan_core::NdArray& array);
// Copies a tensor (any device, any layout) into an array.
zorvan_core::NdArray to_ndarray(const torch::Tensor& tensor);

// A tensor of an array, a number, a bool or a (nested, rectangular) list or
// tuple of numbers; converted to `dtype` when given. A dict is refused with a
// TypeError (use the Dict overload).
torch::Tensor make_tensor(const zorvan_core::Value& value,
                          std::optional<torch::ScalarType> dtype = std::nullopt);
// A dict of arrays becomes a dict of tensors under the same keys.
TensorDict make_tensor(const zorvan_core::Dict& values,
                       std::optional<torch::ScalarType> dtype = std::nullopt);

// The value as an array: arrays as they are (converted to `dtype` when
// given), numbers and bools as 0-d arrays, rectangular nested lists/tuples
// of numbers as arrays (bool, int64 or float64 by their elements). Throws
// TypeError on anything else, naming its kind; ValueError on ragged lists.
zorvan_core::NdArray make_np_array(const zorvan_core::Value& value,
                                   std::optional<zorvan_core::DType> dtype = std::nullopt);
zorvan_core::NdArray make_np_array(const torch::Tensor& tensor,
                                   std::optional<zorvan_core::DType> dtype = std::nullopt);

// One flat float32 vector of an observation: an array (all its elements), a
// number or bool (one element), or a dict / list / tuple of such values,
// concatenated in order (dicts in insertion order, recursively). Throws
// TypeError on null, strings and other kinds.
zorvan_core::NdArray flatten_object_numpy(const zorvan_core::Value& obs);

// One tensor with one flat row per batch entry: a batched tensor [B, ...]
// becomes [B, prod(...)] (element type kept); a dict of batched tensors
// becomes their rows concatenated in the dict's order, as float32. Throws
// ValueError when batch sizes differ or a tensor has no batch dimension.
torch::Tensor flatten_object_batch(const torch::Tensor& batched);
torch::Tensor flatten_object_batch(const TensorDict& batched);

// True when every element of the mask is zero (an empty mask counts as all
// zero): the mask then allows no action and the policy modules leave their
// logits unmasked.
bool mask_all_zero(const torch::Tensor& mask);

// Splits a batch of flat actions [N, A] (the flat action form: one column
// per Discrete part, len(nvec) per MultiDiscrete, the elements of a Box, in
// the space's order) into the layout the action distribution takes (the
// same [N, A] tensor, as float32) and the per-part column blocks in the
// space's order. A 1-D batch counts as one column. ValueError when the
// width is not the space's flat action size.
std::pair<torch::Tensor, std::vector<torch::Tensor>> unflatten_action_batch(const zorvan_core::Space& action_space,
                                                                            const torch::Tensor& flat_actions);

}  // namespace zorvan_train::utils
