/*
 * Binds the PPO configuration to ZorvanStride, so build() makes that algorithm.
 */
#include "zorvan_train/trainer/algorithm_config.h"

#include "zorvan_train/trainer/zorvanstride.h"

namespace zorvan_train::trainer {

ZorvanStrideConfig::ZorvanStrideConfig() { algo_class<ZorvanStride>(); }

}  // namespace zorvan_train::trainer
