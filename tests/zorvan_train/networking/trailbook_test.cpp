// The event path's episode records: joining halves, the step readers, masks
// and action fitting, and the conversions into training batches, for both
// record variants.
#include "zorvan_train/networking/trailbook.h"

#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "zorvan_train/networking/batch_bits.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/v2/rollhouse.h"

using namespace zorvan_core;
using zorvan_rl::SampleBatch;
using zorvan_test::error_of;
using zorvan_test::LogCapture;
using zorvan_train::networking::HalfTable;
using zorvan_train::networking::SampleBatchOptions;
using zorvan_train::networking::Trailbook;
using zorvan_train::networking::TrailbookVariant;

namespace {

Value J(const std::string& text) { return json_loads(text); }

// The flat index walks the array whatever its shape, so a nested observation compares against a
// plain list. Narrowing to float lets values held as doubles match float literals exactly.
std::vector<float> floats(const NdArray& a) {
  std::vector<float> out;
  for (int64_t i = 0; i < a.size(); ++i) out.push_back(static_cast<float>(a.get(i)));
  return out;
}

// Converts any element type to float64, so integer, flag and float columns all compare with one
// list of doubles. `contiguous` matters because the values are read as one pointer range, and a
// slice or view may have gaps between its elements. The local tensor keeps the storage alive
// during the copy. A float32 value such as 0.3 widens inexactly, so such a column needs a
// tolerance.
std::vector<double> column(const torch::Tensor& t) {
  auto d = t.to(torch::kFloat64).contiguous();
  return std::vector<double>(d.data_ptr<double>(), d.data_ptr<double>() + d.numel());
}

// A skill half of one policy step in the skill node's step-result shape.
Value skill_half(std::vector<double> obs, Value action, std::vector<double> mask = {1, 1}, double reward = 1.0,
                 bool terminated = false) {
  // `emplace_back` turns each double into a JSON-like value, so observation and mask arrive as
  // plain lists of floats, as they would from parsed text.
  List o, m;
  for (double x : obs) o.emplace_back(x);
  for (double x : mask) m.emplace_back(x);
  // Everything sits under `result`, so tests that need a key on the half itself write the half as
  // JSON instead. `truncated` repeats `terminated`: a step ended here carries both flags, which is
  // what the split truncation check relies on.
  return Value::dict({{"result", Value::dict({{"action", std::move(action)},
                                              {"policy_observation", Value(std::move(o))},
                                              {"sensors_filtered", Value::dict({{"action_mask", Value(std::move(m))}})},
                                              {"teacher_reward", reward},
                                              {"teacher_terminated", terminated},
                                              {"truncated", terminated}})}});
}

// `info` is nested in `result` here. Its `{"k": 1}` is what the batch tests expect back as the
// row's info.
Value sim_half(const std::string& sim_id = "sim-0") {
  return Value::dict({{"sim_id", sim_id}, {"result", Value::dict({{"info", Value::dict({{"k", 1}})}})}});
}

}  // namespace

TEST(Trailbook, BothVariantsJoinHalvesTheirOwnWay) {
  // `returns` holds what each add reports: true only for the half that completes the step. A late
  // skill half gives false in both variants, although one of them takes it in. `keys` is compared
  // in order, so it also fixes the insertion order of the combined map.
  struct Case {
    const char* name;
    const TrailbookVariant* variant;
    std::vector<bool> returns;  // sim, skill, skill again
    std::vector<std::string> keys;
  } cases[] = {
      {"networking", &TrailbookVariant::networking(), {false, true, false},
       {"episode_id", "step_number", "timestamp", "sim_id", "sim_data", "skill_data", "_processed"}},
      {"rollhouse", &TrailbookVariant::rollhouse(), {false, true, false},
       {"episode_id", "step_number", "timestamp", "sim_data", "skill_data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    zorvan_core::set_log_level(spdlog::level::debug);  // the per-step line is a debug one
    Trailbook book("ep-1", *c.variant);
    EXPECT_EQ(book.add_sim_data(3, sim_half()), c.returns[0]);
    EXPECT_EQ(book.add_skill_data(3, skill_half({1, 2}, 0)), c.returns[1]);
    // Taken as a plain number before the late half arrives, because a rebuild may replace the step
    // and stamp it again.
    double first_ts = book.steps.at(3).at("timestamp").as_double();
    EXPECT_EQ(book.add_skill_data(3, skill_half({7, 8}, 1)), c.returns[2]);
    ASSERT_EQ(book.get_step_count(), 1);
    EXPECT_EQ(book.steps.at(3).as_dict().keys(), c.keys);
    const bool rebuilt = c.variant == &TrailbookVariant::rollhouse();
    // The manager's record rebuilds the step from the latest halves; the
    // networking record refuses the late half.
    EXPECT_EQ(Trailbook::_extract_observation(book.steps.at(3).at("skill_data")).get(0), rebuilt ? 7.0 : 1.0);
    // A refused half leaves the time equal and a rebuild may move it forward, so "not earlier" is
    // the condition that holds for both variants.
    EXPECT_EQ(book.steps.at(3).at("timestamp").as_double() >= first_ts, true);
    // The level outlives this case, so it goes back to info before the next one starts.
    zorvan_core::set_log_level(spdlog::level::info);
    std::string text = logs.text();
    // The search result is compared with `rebuilt`: the line is required from the manager's record
    // and must be absent from the networking one.
    EXPECT_EQ(text.find("debug [Trailbook.add_skill_data] episode=ep-1, step=3, step_complete=True, total_steps=1") !=
                  std::string::npos,
              rebuilt)
        << text;
    // The late half logs a step that was not newly completed, and the total stays 1 because it
    // replaces a half instead of adding a step.
    if (rebuilt) {
      EXPECT_NE(text.find("step_complete=False, total_steps=1"), std::string::npos) << text;
    }
  }
}

// The manager's record keeps its halves in `sim_data` / `skill_data` after
// their step combined, each once: the half a table shows is the map inside
// the step, not a copy. A half arriving again replaces its namesake and
// rebuilds the step; an empty one is stored but rebuilds nothing.
TEST(Trailbook, TheManagersHalvesStayStoredOnceInsideTheirStep) {
  Trailbook book("ep", TrailbookVariant::rollhouse());
  // The skill half comes first here, the reverse of the test above, so completion is shown not to
  // depend on which half arrives first.
  EXPECT_FALSE(book.add_skill_data(4, skill_half({1, 2}, 0)));
  EXPECT_EQ(book.skill_data.size(), 1u) << "waiting for its partner";
  EXPECT_TRUE(book.add_sim_data(4, sim_half("s-a")));
  // Compares addresses, since an equal copy would pass a comparison of values. The step is looked
  // up again on each call because a rebuild may put new maps in its place.
  const auto shown_in_step = [&](const HalfTable& table, const char* key) {
    return table.find(4) == &book.steps.at(4).at(key);
  };
  EXPECT_EQ(book.sim_data.size(), 1u);
  EXPECT_EQ(book.skill_data.size(), 1u);
  EXPECT_TRUE(shown_in_step(book.sim_data, "sim_data") && shown_in_step(book.skill_data, "skill_data"))
      << "the halves are the step's own maps";
  // Both readers go through `steps` every time, so they show what the step holds now and not what
  // a table holds. The two can differ once an empty half is stored.
  const auto sim_of = [&] { return book.steps.at(4).at("sim_data").at("sim_id").as_string(); };
  const auto obs_of = [&] { return Trailbook::_extract_observation(book.steps.at(4).at("skill_data")).get(0); };

  EXPECT_FALSE(book.add_sim_data(4, sim_half("s-b"))) << "rebuilt, not combined again";
  EXPECT_EQ(sim_of(), "s-b");
  EXPECT_EQ(book.sim_data.at(4).at("sim_id"), Value("s-b"));
  EXPECT_EQ(obs_of(), 1.0) << "the skill half stays";
  EXPECT_FALSE(book.add_skill_data(4, Value::dict()));
  EXPECT_EQ(obs_of(), 1.0) << "an empty half rebuilds nothing";
  EXPECT_EQ(book.skill_data.at(4), Value::dict()) << "but is the stored half";
  // The simulator half is stored, but its partner is now the empty map, so nothing is joined: the
  // table says "s-c" while the step still says "s-b".
  EXPECT_FALSE(book.add_sim_data(4, sim_half("s-c")));
  EXPECT_EQ(sim_of(), "s-b") << "its partner is the empty half now";
  EXPECT_EQ(book.sim_data.at(4).at("sim_id"), Value("s-c"));
  // A filled skill half ends the wait. The rebuild takes the latest of both tables, so "s-c" and
  // the observation 9 enter the step together. It returns false because step 4 had already been
  // combined once.
  EXPECT_FALSE(book.add_skill_data(4, skill_half({9, 9}, 1)));
  EXPECT_EQ(sim_of(), "s-c");
  EXPECT_EQ(obs_of(), 9.0);
  EXPECT_TRUE(shown_in_step(book.sim_data, "sim_data") && shown_in_step(book.skill_data, "skill_data"));
  EXPECT_EQ(book.get_step_count(), 1);
  EXPECT_EQ(book.steps.at(4).as_dict().keys(),
            (std::vector<std::string>{"episode_id", "step_number", "timestamp", "sim_data", "skill_data"}));
  // Step 5 has no half at all. `at` throws for it, while `find` answers with a pointer that
  // callers compare with null.
  EXPECT_THROW(book.sim_data.at(5), zorvan_core::KeyError);

  // A copy of the record shows its own steps' halves.
  Trailbook copy = book;
  ASSERT_NE(copy.sim_data.find(4), nullptr);
  // The address must lie inside the copy's own step. A table that kept pointers into the original
  // would show the wrong record's halves and dangle once that record is gone.
  EXPECT_EQ(copy.sim_data.find(4), &copy.steps.at(4).at("sim_data"));
  auto batch = book.to_sample_batch();
  ASSERT_TRUE(batch);
  // Action 1 belongs to the half delivered last; the first one had action 0. The batch is
  // therefore built from the rebuilt step.
  EXPECT_EQ(column(batch->get(SampleBatch::ACTIONS)), std::vector<double>{1});
}

TEST(Trailbook, CombinedStepsKeepTheProcessedMarkAndSortByStepNumber) {
  Trailbook book("ep");
  // Steps are completed in the order 10, 2, 7, so the sorted result 2, 7, 10 can't come from
  // arrival order.
  for (int t : {10, 2, 7}) {
    book.add_skill_data(t, Value::dict({{"sim_id", "sim-k"}, {"action", 0}}));
    // A map whose one value is an empty string is still a filled half and completes the step. Its
    // empty id gives way to the skill half's "sim-k".
    EXPECT_TRUE(book.add_sim_data(t, Value::dict({{"sim_id", ""}})));
  }
  book.add_sim_data(11, sim_half());  // waiting for its partner: not counted
  auto complete = book.get_complete_steps();
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_EQ(complete[0]->at("step_number").as_int(), 2);
  EXPECT_EQ(complete[2]->at("step_number").as_int(), 10);
  EXPECT_EQ(complete[0]->at("sim_id").as_string(), "sim-k");  // the empty sim id is not set
  complete[1]->as_dict().set("_processed", true);             // the stored map itself
  // Position 1 after sorting is step 7, so the mark set above went into that step. Combining it
  // again from its stored halves must carry the mark over, or a step already handled would look
  // new.
  EXPECT_TRUE(book._update_combined_step(7));
  EXPECT_TRUE(book.steps.at(7).at("_processed").as_bool());
  EXPECT_FALSE(book.add_sim_data(12, Value::dict()));  // an empty half never completes
  // A half of the wrong type is refused with an error naming the type, unlike an empty map, which
  // is accepted and waits.
  EXPECT_EQ(error_of([&] { book.add_sim_data(1, Value::list()); }), "step data must be a map, got list");
}

TEST(Trailbook, EpisodeTickcardFindsIdAndStep) {
  // Id and step are looked up separately, on the payload or inside `result`. `episode_step` may be
  // a number or a map with its own `step_number`, and it also serves when `step_number` is null.
  // Of two halves the simulator's is read first, giving "a" and 1. A fraction is cut, 2.9 to 2. An
  // empty id and a step of 0 count as found, which is why the expectations are optionals.
  struct Case {
    std::string payload;
    std::optional<std::string> id;
    std::optional<int64_t> step;
  } cases[] = {
      {"null", {}, {}},
      {"{}", {}, {}},
      {R"({"episode_id": "e1", "step_number": 4})", "e1", 4},
      {R"({"result": {"episode_id": "e1"}, "episode_step": 7})", "e1", 7},
      {R"({"episode_id": "e1", "episode_step": {"step_number": 3}})", "e1", 3},
      {R"({"sim_data": {"episode_id": "a", "step_number": 1}, "skill_data": {"episode_id": "b", "step_number": 2}})",
       "a", 1},
      {R"({"episode_id": "e1", "step_number": 2.9})", "e1", 2},
      {R"({"episode_id": "", "step_number": 0})", "", 0},
      {R"({"step_number": null, "episode_step": 5})", {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto [id, step] = zorvan_train::networking::_extract_episode_tickcard(J(c.payload));
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(step, c.step);
  }
  // A value of the wrong type raises an error instead of passing for a missing one. Numeric text
  // such as "5" is not converted for step numbers, although rewards do accept it.
  EXPECT_EQ(error_of([] { zorvan_train::networking::_extract_episode_tickcard(J(R"({"episode_id": 17})")); }),
            "episode_id must be a string, got int");
  EXPECT_EQ(error_of([] { zorvan_train::networking::_extract_episode_tickcard(J(R"({"step_number": "5"})")); }),
            "step number must be a number, got str");
}

TEST(Trailbook, StepReadersFollowTheirFallbacks) {
  // Lists and maps are summed through their nesting, with null adding nothing: `{"a": 1, "b": [2,
  // null]}` gives 3. Text is parsed, and falls to 0 when it is no number. Arrays differ from
  // lists: one element is read as its value, but the three-element array gives 0 and not its sum
  // of 6.
  struct RewardCase {
    Value reward;
    double want;
  } rewards[] = {{Value(), 0.0},        {Value(3), 3.0},        {Value(true), 1.0},
                 {Value("2.5"), 2.5},   {Value("abc"), 0.0},    {J("[]"), 0.0},
                 {J("{}"), 0.0},        {J("[1, 2.5]"), 3.5},   {J(R"({"a": 1, "b": [2, null]})"), 3.0},
                 {Value(NdArray::scalar<float>(0.5f)), 0.5},   {Value(NdArray::from_values<double>({1, 2, 3})), 0.0}};
  for (const auto& c : rewards) {
    SCOPED_TRACE(py_repr(c.reward));
    EXPECT_DOUBLE_EQ(Trailbook::_reward_to_float(c.reward), c.want);
  }

  // The rows fix the order of the fallbacks and what an empty list means. An empty
  // `policy_observation`, or an empty `observation` under `sensors_filtered`, is an answer and
  // ends the search. An empty `zorvan_obs` is passed over for `plexora_obs`. A
  // `policy_observation` that is a map is skipped too. `state` is flattened from a number, nested
  // lists or a map, so `{"x": [1, 2], "y": 3}` gives 1, 2, 3.
  struct ObsCase {
    std::string half;
    std::vector<float> want;
  } observations[] = {
      {R"({"result": {"policy_observation": [1, 2, 3], "sensors_filtered": {"observation": [9]}}})", {1, 2, 3}},
      {R"({"policy_observation": [[1, 2], [3, 4]]})", {1, 2, 3, 4}},
      {R"({"policy_observation": [], "zorvan_obs": [5]})", {}},
      {R"({"policy_observation": {"a": 1}, "sensors_filtered": {"observation": [4]}})", {4}},
      {R"({"zorvan_obs": [], "plexora_obs": [0.5]})", {0.5}},
      {R"({"sensors_filtered": {"observation": []}, "zorvan_obs": [3]})", {}},
      {R"({})", {}},
      {R"({"state": 5})", {5}},
      {R"({"state": [1, [2, 3]]})", {1, 2, 3}},
      {R"({"state": {"x": [1, 2], "y": 3}})", {1, 2, 3}},
  };
  for (const auto& c : observations) {
    SCOPED_TRACE(c.half);
    EXPECT_EQ(floats(Trailbook::_extract_observation(J(c.half))), c.want);
  }
  EXPECT_EQ(error_of([] { Trailbook::_extract_observation(Value::list()); }), "skill_data must be a map, got list");

  // Flags are taken by truthiness, so 1 and "yes" both count. Where a key stands matters: `done`
  // on the skill half means truncated, but inside `result` it is ignored. `sim_terminated` is the
  // other way round, read in `result` and ignored beside an empty one.
  struct TermCase {
    std::string step;
    bool terminated, truncated;
  } terminations[] = {
      {R"({"sim_data": {"result": {"sim_terminated": true}}, "skill_data": {}})", true, false},
      {R"({"skill_data": {"result": {"teacher_terminated": 1}}})", true, false},
      {R"({"skill_data": {"done": true, "result": {}}})", false, true},
      {R"({"skill_data": {"result": {"done": true}}})", false, false},
      {R"({"sim_data": {"sim_terminated": true, "result": {}}})", false, false},
      {R"({"sim_data": {"truncated": "yes"}})", false, true},
      {R"({})", false, false},
  };
  for (const auto& c : terminations) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Trailbook::_extract_termination(J(c.step)), std::make_pair(c.terminated, c.truncated));
  }
}

TEST(Trailbook, MasksArePatchedToAllowEveryTakenAction) {
  auto d3 = Discrete::make(3);
  auto md = MultiDiscrete::make({2, 3});
  auto tuple = TupleSpace::make({Box::make(-1, 1, {3}), Discrete::make(2)});
  auto dict = DictSpace::make({{"b", Discrete::make(2)}, {"a", Box::make(-1, 1, {2})}});
  // A mask row joins the slots of the parts in the space's order, and the taken action opens its
  // slot in each discrete part. For sizes 2 and 3 the action [1, 2] opens slot 1 and slot 2 + 2 =
  // 4. In the tuple the box takes 3 slots, so choice 1 opens slot 3 + 1 = 4. A discrete action
  // outside the range opens nothing, and 1.7 counts as 1.
  struct Case {
    const char* name;
    SpacePtr space;
    std::vector<std::vector<float>> mask;
    std::vector<std::vector<double>> actions;  // one inner element: a 1-D actions batch
    std::vector<std::vector<float>> want;
  } cases[] = {
      {"discrete", d3, {{0, 0, 1}, {1, 0, 0}}, {{0}, {2}}, {{1, 0, 1}, {1, 0, 1}}},
      {"discrete out of range and fraction", d3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{3}, {-1}, {1.7}},
       {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}},
      {"multi-discrete", md, {{0, 0, 0, 0, 0}}, {{1, 2}}, {{0, 1, 0, 0, 1}}},
      {"tuple of box and discrete", tuple, {{0, 0, 0, 0, 0}}, {{0.1, 0.2, 0.3, 1}}, {{0, 0, 0, 0, 1}}},
      {"dict, one slot per box element", dict, {{0, 0, 0, 0}}, {{1, 0.5, 0.5}}, {{0, 1, 0, 0}}},
      {"dict, two slots per box element", dict, {{0, 0, 0, 0, 0, 0}}, {{0, 0.5, 0.5}}, {{1, 0, 0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<torch::Tensor> rows, acts;
    for (const auto& r : c.mask) rows.push_back(torch::tensor(r));
    // Actions are given as doubles even for discrete spaces, so the patching has to turn them into
    // slot numbers itself.
    for (const auto& a : c.actions) acts.push_back(torch::tensor(a, torch::kFloat64));
    auto mask = torch::stack(rows);
    // Single-element rows stack to N x 1 and are squeezed to N, the form of a discrete action
    // column. Wider actions keep one row per step.
    auto actions = c.actions[0].size() == 1 ? torch::stack(acts).squeeze(1) : torch::stack(acts);
    // A deep copy is needed: a plain tensor assignment shares storage, so a patch made in place
    // would change both and the comparison below would still pass.
    auto before = mask.clone();
    // The slots per box element are not passed in, so they have to follow from the mask's width.
    // In the dict cases a width of 4 leaves 4 - 2 = 2 slots for two box elements, one each, and a
    // width of 6 leaves 4, two each.
    auto patched = Trailbook::_ensure_mask_permits_action(mask, actions, *c.space);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(column(patched[i]), column(torch::tensor(c.want[i])));
    EXPECT_TRUE(torch::equal(mask, before));  // the caller's batch is untouched
  }
  // One slot per bit for a multi-binary space. With two slots per box element the tuple needs 3 *
  // 2 + 2 = 8.
  EXPECT_EQ(Trailbook::_count_mask_slots(*MultiBinary::make(4)), 4);
  EXPECT_EQ(Trailbook::_count_mask_slots(*tuple, 2), 8);
}

TEST(Trailbook, ActionsAreFittedToTheirSpace) {
  auto d5 = Discrete::make(5);
  auto shifted = Discrete::make(3, 5);
  auto box = Box::make(-1, 1, {2});
  auto md = MultiDiscrete::make({3, 3});
  auto mb = MultiBinary::make(3);
  auto tuple = TupleSpace::make({Discrete::make(3), Box::make(-1, 1, {2})});
  auto dict = DictSpace::make({{"b", Discrete::make(10)}, {"a", Discrete::make(10)}});
  // Fitting truncates, then bounds each part to its space: 2.9 becomes 2, and 7 becomes 4 in a
  // space of five. A discrete space with a start also changes meaning, from the space's value to a
  // zero-based index, so 6 with start 5 becomes 1. Dict actions follow the space's key order and
  // drop keys it doesn't have, such as "c". The text form is compared because it also shows the
  // element type.
  struct Case {
    const char* name;
    SpacePtr space;
    std::string action;
    std::string fitted;  // py_repr of the fitted value
  } cases[] = {
      {"discrete clipped high", d5, "7", "4"},
      {"discrete clipped low", d5, "-3", "0"},
      {"discrete truncated", d5, "2.9", "2"},
      {"discrete nested", d5, "[[1]]", "1"},
      {"discrete with start: space form to index", shifted, "6", "1"},
      {"box clipped", box, "[3, -0.5]", "array([ 1. , -0.5], dtype=float32)"},
      {"multi-discrete bounded", md, "[5, -1]", "array([2, 0])"},
      {"multi-discrete truncated", md, "[1.7, 2.2]", "array([1, 2])"},
      {"multi-binary bounded", mb, "[2, 0, 1]", "array([1, 0, 1], dtype=int8)"},
      {"tuple", tuple, "[7, [0.5, 2]]", "(2, array([0.5, 1. ], dtype=float32))"},
      {"dict keeps the space's order", dict, R"({"a": 1, "b": 2, "c": 3})", "{'b': 2, 'a': 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(py_repr(Trailbook::_coerce_action_to_space(J(c.action), c.space)), c.fitted);
  }
  // Nesting is forgiven only when the element count fits: `[[1]]` reshapes to a single choice
  // above, but three elements can't. The count is checked, not cut or padded, for boxes as well.
  EXPECT_EQ(error_of([&] { Trailbook::_coerce_action_to_space(J("[0, 1, 0]"), d5); }),
            "cannot reshape array of size 3 into shape ()");
  EXPECT_EQ(error_of([&] { Trailbook::_coerce_action_to_space(J("[1, 2, 3]"), box); }),
            "cannot reshape array of size 3 into shape (2,)");
  // The action is fitted first and its parts are then joined in the space's order. Choice 7
  // becomes 2 and joins the box values as a double; the dict puts b before a, giving 2, 1.
  EXPECT_EQ(py_repr(Value(Trailbook::_flatten_action_for_rllib(J("[7, [0.5, 2]]"), tuple))), "array([2. , 0.5, 1. ])");
  EXPECT_EQ(py_repr(Value(Trailbook::_flatten_action_for_rllib(J(R"({"a": 1, "b": 2})"), dict))), "array([2, 1])");

  Trailbook networking("e");
  zorvan_train::v2::Trailbook rollhouse("e");
  // The selector's choice wins over the plain `action`, and the given space turns it into a
  // zero-dimensional array.
  EXPECT_EQ(py_repr(networking._extract_action(J(R"({"top_selector_action": 1, "action": [0.2]})"), d5)), "array(1)");
  // With the half's own selector key set to null, the 2 inside `result` is not taken either. The
  // reading goes on to the plain `action`, which is 0.
  EXPECT_EQ(py_repr(networking._extract_action(J(R"({"top_selector_action": null, "result": {"top_selector_action": 2, "action": 0}})"))), "0");
  // A null action stays null and is not replaced by a default, so a step without a policy action
  // remains recognisable.
  EXPECT_TRUE(networking._extract_action(J(R"({"result": {"action": null}})")).is_null());
  // Without a space the manager's record makes arrays of plain lists.
  EXPECT_EQ(py_repr(networking._extract_action(J(R"({"action": [1, 2]})"))), "[1, 2]");
  EXPECT_EQ(py_repr(rollhouse._extract_action(J(R"({"action": [1, 2]})"))), "array([1, 2])");
  // Only lists become arrays; a map has no single shape and is passed through.
  EXPECT_EQ(py_repr(rollhouse._extract_action(J(R"({"action": {"a": 1}})"))), "{'a': 1}");
}

// The action column has the fitted actions' element type and one row per
// step, whether every action has the same form (copied straight in) or not.
TEST(Trailbook, TheActionColumnKeepsTheActionsTypeAndShape) {
  // Scalar actions give a column of shape N, while array actions keep their own dimension, so two
  // one-element lists give 2 x 1. Without a space nothing is fitted, and an integer row beside a
  // fractional one widens the column to float64. The masks are as wide as their spaces need: 3
  // slots, 2 + 3 = 5, and two for each of the two box elements.
  struct Case {
    const char* name;
    SpacePtr space;
    std::vector<Value> actions;
    torch::ScalarType dtype;
    std::vector<int64_t> sizes;
    std::vector<double> values;
    std::vector<double> mask;
  } cases[] = {
      {"discrete", Discrete::make(3), {Value(2), Value(0)}, torch::kInt64, {2}, {2, 0}, {1, 1, 1}},
      {"multi-discrete", MultiDiscrete::make({2, 3}), {J("[1, 2]"), J("[0, 1]")}, torch::kInt64, {2, 2},
       {1, 2, 0, 1}, {1, 1, 1, 1, 1}},
      {"box", Box::make(-1, 1, {2}), {J("[0.5, -0.5]"), J("[0.25, 1]")}, torch::kFloat32, {2, 2},
       {0.5, -0.5, 0.25, 1}, {1, 1, 1, 1}},
      {"no space, mixed element types", nullptr, {J("[1]"), J("[2.5]")}, torch::kFloat64, {2, 1}, {1, 2.5}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trailbook book("e", TrailbookVariant::rollhouse());
    for (size_t i = 0; i < c.actions.size(); ++i) {
      book.add_sim_data(static_cast<int64_t>(i), sim_half());
      book.add_skill_data(static_cast<int64_t>(i), skill_half({1, 2}, c.actions[i], c.mask));
    }
    // A null space here means that actions are taken as recorded, with no bounding or change of
    // type.
    auto batch = book.to_sample_batch({.action_space = c.space});
    ASSERT_TRUE(batch);
    const torch::Tensor& actions = batch->get(SampleBatch::ACTIONS);
    // The type is checked on the tensor itself, since `column` converts to double and would hide a
    // wrong one.
    EXPECT_EQ(actions.scalar_type(), c.dtype);
    EXPECT_EQ(std::vector<int64_t>(actions.sizes().begin(), actions.sizes().end()), c.sizes);
    EXPECT_EQ(column(actions), c.values);
  }
}

TEST(Trailbook, SampleBatchRowsFollowThePolicySteps) {
  Trailbook book("episode-7");
  auto space = Discrete::make(2);
  book.add_sim_data(3, sim_half());
  book.add_skill_data(3, skill_half({1, 1}, 1, {1, 0}));  // the taken action's slot is forbidden
  book.add_sim_data(5, sim_half());
  // Step 5 has both halves and is complete, but a discovery answer holds no action or observation.
  // It has to vanish from the rows without cutting the link between steps 3 and 8.
  book.add_skill_data(5, Value::dict({{"result", Value::dict({{"type", "observation_space_discovery"}})}}));
  // This half carries `info` on its own level and not under `result`, to show that both places are
  // read.
  book.add_sim_data(8, Value::dict({{"info", Value::dict({{"a", 1}})}}));
  book.add_skill_data(8, skill_half({2, 2}, 0, {1, 1}, 2.0, true));

  auto batch = book.to_sample_batch({.action_space = space, .mask_size = 2});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->count(), 2);
  // The exact list also shows what is absent: infos are held outside the columns, and no log
  // probability or value column appears because these steps carry none.
  EXPECT_EQ(batch->columns(), (std::vector<std::string>{"obs", "actions", "rewards", "terminateds", "truncateds",
                                                        "new_obs", "eps_id", "t"}));
  // The column keeps the recorded step numbers 3 and 8, so gaps stay visible; it is not a row
  // count.
  EXPECT_EQ(column(batch->get(SampleBatch::T)), (std::vector<double>{3, 8}));
  EXPECT_EQ(column(batch->get(SampleBatch::ACTIONS)), (std::vector<double>{1, 0}));
  EXPECT_EQ(column(batch->get(SampleBatch::REWARDS)), (std::vector<double>{1, 2}));
  EXPECT_EQ(column(batch->get(SampleBatch::TERMINATEDS)), (std::vector<double>{0, 1}));
  const auto& obs = batch->get_struct(SampleBatch::OBS);
  const auto& next = batch->get_struct(SampleBatch::NEXT_OBS);
  EXPECT_EQ(column(obs.at("action_mask")[0]), (std::vector<double>{1, 1}));  // patched
  EXPECT_EQ(column(next.at("observation")[0]), (std::vector<double>{2, 2}));  // step 8, not 5
  EXPECT_EQ(column(next.at("observation")[1]), (std::vector<double>{2, 2}));  // the last row keeps its own
  // The text id is turned into a number. Its value is left open, but all rows must share it and it
  // must lie from 0 up to but not including 2^31, so that it fits a signed 32-bit integer.
  auto eps = column(batch->get(SampleBatch::EPS_ID));
  EXPECT_EQ(eps[0], eps[1]);
  EXPECT_GE(eps[0], 0);
  EXPECT_LT(eps[0], 2147483648.0);
  EXPECT_EQ(batch->infos()[0], Value::dict({{"k", 1}}));
  EXPECT_EQ(batch->infos()[1], Value::dict({{"a", 1}}));

  // Without a space the mask stays as recorded.
  auto raw = book.to_sample_batch({.mask_size = 2});
  EXPECT_EQ(column(raw->get_struct(SampleBatch::OBS).at("action_mask")[0]), (std::vector<double>{1, 0}));
  // Split truncation: the terminated step is terminated only.
  auto split = book.to_sample_batch({.action_space = space, .split_truncation = true});
  EXPECT_EQ(column(split->get(SampleBatch::TRUNCATEDS)), (std::vector<double>{0, 0}));

  // The episode form applies the same selection as the batch: two steps, with step 5 left out and
  // its absence not counted as a zero reward.
  auto episode = book.to_single_agent_episode(space);
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->len(), 2);
  EXPECT_TRUE(episode->is_terminated);
  EXPECT_EQ(episode->rewards, (std::vector<double>{1, 2}));
  EXPECT_TRUE(book.has_policy_samples());
}

TEST(Trailbook, RollhouseRecordReadsItsOwnKeys) {
  zorvan_train::v2::Trailbook book("ep");
  book.add_sim_data(1, Value::dict({{"result", Value::dict({{"sim_terminated", true}})}}));
  // The null `teacher_reward` is passed over and `reward` supplies 1.5. The log probability and
  // value prediction stand on the half itself, beside `result`.
  book.add_skill_data(1, J(R"({"teacher_reward": null, "reward": 1.5, "action_logp": 0.1, "vf_pred": 0.2,
                               "result": {"action": 1, "policy_observation": [1], "sensors_filtered": {"action_mask": [1, 1]}}})"));
  book.add_sim_data(2, Value::dict({{"info", Value()}}));
  // The half's own false flag beats the true one in `result`, so the step isn't terminated. The
  // teacher reward of 0.0 is a real value and beats the `reward` of 4 next to it, which a
  // truthiness test would get wrong.
  book.add_skill_data(2, J(R"({"teacher_terminated": false, "action_logp": 0.3,
                               "result": {"teacher_terminated": true, "teacher_reward": 0.0, "reward": 4, "action": 0,
                                          "policy_observation": [2], "sensors_filtered": {"action_mask": [1, 1]}}})"));
  auto batch = book.to_sample_batch({.action_space = Discrete::make(2)});
  ASSERT_TRUE(batch);
  // The first row ends through the simulator's `sim_terminated`; the second row has a conflicting
  // flag and a zero reward, and both must come out as 0.
  EXPECT_EQ(column(batch->get(SampleBatch::REWARDS)), (std::vector<double>{1.5, 0.0}));
  EXPECT_EQ(column(batch->get(SampleBatch::TERMINATEDS)), (std::vector<double>{1, 0}));
  EXPECT_EQ(column(batch->get(SampleBatch::TRUNCATEDS)), (std::vector<double>{0, 0}));
  // Both steps carry a log probability, so the column exists. The tolerance allows for 0.3 being
  // stored in single precision.
  EXPECT_NEAR(column(batch->get(SampleBatch::ACTION_LOGP))[1], 0.3, 1e-6);
  EXPECT_FALSE(batch->has(SampleBatch::VF_PREDS));  // only the first step carries one
  EXPECT_TRUE(batch->infos()[1].is_null());
  // No policy step still makes an (empty) episode here.
  zorvan_train::v2::Trailbook idle("idle");
  // A null action makes this complete step no policy step, so the record has a step but nothing to
  // train on.
  idle.add_sim_data(1, sim_half());
  idle.add_skill_data(1, J(R"({"result": {"action": null}})"));
  auto episode = idle.to_single_agent_episode();
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->len(), 0);
}

// One reading of a combined step serves the manager's batches, its step
// completion and the runner's episode rewards: the half's own key wins
// whatever it holds, its result's counts only when the half lacks the key.
TEST(Trailbook, ManagerReadsRewardAndEndOfAStepOneWay) {
  // Null is treated differently by key: a null `teacher_reward` falls through to the one in
  // `result`, but a null `reward` ends the search with 0, so the 4 behind it is not used.
  // Truncation is joined across the halves, so a true on one outweighs a false on the other.
  // Unlike `_extract_termination`, this reading ignores `done`.
  struct Case {
    const char* name;
    const char* sim_half;
    const char* skill_half;
    double reward;
    bool terminated, truncated;
  } cases[] = {
      {"teacher reward none falls back to the result's", "{}",
       R"({"teacher_reward": null, "result": {"teacher_reward": 2}})", 2.0, false, false},
      {"a zero teacher reward is taken", "{}", R"({"teacher_reward": 0.0, "reward": 1.5})", 0.0, false, false},
      {"a top-level reward of none beats the result's reward", "{}", R"({"reward": null, "result": {"reward": 4}})",
       0.0, false, false},
      {"no reward anywhere", "{}", R"({"result": {}})", 0.0, false, false},
      {"the half's own false flag beats the result's true", "{}",
       R"({"teacher_terminated": false, "result": {"teacher_terminated": true}})", 0.0, false, false},
      {"the simulator's termination in its result", R"({"result": {"sim_terminated": true}})", "{}", 0.0, true,
       false},
      {"the skill's sim termination", "{}", R"({"result": {"sim_terminated": true}})", 0.0, true, false},
      {"a truncation on either half", R"({"truncated": true})", R"({"result": {"truncated": false}})", 0.0, false,
       true},
      {"sim_truncated and done are not read", R"({"result": {"sim_truncated": true}})", R"({"done": true})", 0.0,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value sim = J(c.sim_half), skill = J(c.skill_half);
    EXPECT_DOUBLE_EQ(Trailbook::manager_reward(skill), c.reward);
    EXPECT_EQ(Trailbook::manager_termination(sim, skill), std::make_pair(c.terminated, c.truncated));
    // The end of a step is either flag, so the manager's completion check can't disagree with the
    // flags that its batches hold.
    EXPECT_EQ(Trailbook::manager_step_ends(sim, skill), c.terminated || c.truncated);
  }
  EXPECT_EQ(error_of([] { Trailbook::manager_reward(Value("text")); }),
            "skill_data must be a map, got str");
}

TEST(Trailbook, BadEpisodesCostOnlyThemselves) {
  // A failed conversion is logged and gives an empty result; it doesn't throw, so one broken
  // episode can't stop the others being converted. An episode without policy steps also gives
  // nothing, but silently, since that is no error. The missing mask is an error for the manager's
  // record.
  struct Case {
    const char* name;
    bool rollhouse;
    std::vector<Value> skill_halves;
    std::string line;  // the error line, empty: nothing logged
  } cases[] = {
      {"ragged observations", false, {skill_half({1, 2, 3, 4}, 0), skill_half({1, 2, 3, 4, 5}, 1)},
       "error Error converting episode bad to SampleBatch: all input arrays must have the same shape (observations "
       "of lengths 4 and 5)"},
      {"a result that is no map", false,
       {J(R"({"action": 0, "policy_observation": [1], "sensors_filtered": [1]})")},
       "error Error converting episode bad to SampleBatch: sensors_filtered must be a map, got list"},
      {"no policy steps", false, {J(R"({"result": {"type": "observation_space_discovery"}})")}, ""},
      {"missing mask in the manager's record", true, {J(R"({"action": 0, "policy_observation": [1]})")},
       "error Error converting episode bad to SampleBatch: Missing action mask in skill step payload: {'action': 0, "
       "'policy_observation': [1]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Trailbook bad("bad", c.rollhouse ? TrailbookVariant::rollhouse() : TrailbookVariant::networking());
    for (size_t i = 0; i < c.skill_halves.size(); ++i) {
      bad.add_sim_data(static_cast<int64_t>(i), sim_half());
      bad.add_skill_data(static_cast<int64_t>(i), c.skill_halves[i]);
    }
    // Same variant as the failing record and converted after it, to show that the failure leaves
    // nothing behind that affects the next conversion.
    Trailbook good("good", bad.variant());
    good.add_sim_data(0, sim_half());
    good.add_skill_data(0, skill_half({1, 2}, 0));
    EXPECT_FALSE(bad.to_sample_batch());
    EXPECT_TRUE(good.to_sample_batch());
    std::string text = logs.text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("error"), std::string::npos) << text;
    } else {
      // The added newline makes the logged line end exactly where the expected text does, so extra
      // words after it would fail the check.
      EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
    }
  }
}

// The episode manager keeps a published step compactly: its text and what
// its readers take of it, read once. Whatever form a step has, the record
// reads as one that kept every step's maps: its batches (also failing alike,
// with the same line), rewards, simulators, halves and episode, before and
// after a half delivered again rebuilds a compact step. A step whose reading
// fails stays a map.
TEST(Trailbook, ACompactStepReadsAsTheMapsItWasMadeOf) {
  // 0.30000000000000004 needs 17 significant digits. If the kept text shortened numbers, the
  // observation read back from it would differ from the original double.
  const char* kSkill = R"({"sim_id": "s-1", "action_logp": -0.25, "vf_pred": 0.5, "result": {"action": 1,
      "policy_observation": [0.1, 0.2, 0.30000000000000004], "sensors_filtered": {"action_mask": [1, 1]},
      "teacher_reward": 0.1, "teacher_terminated": false, "truncated": false}})";
  const char* kSim = R"({"type": "step_response", "sim_id": "s-1", "result": {"reward": 1.0, "info": {"k": [1, 2]}}})";
  // `compacts` says whether the middle step can be read on its own. The ragged observation can:
  // its length of 2 clashes only with its neighbours' 3, so the error appears when the batch is
  // built and must be the same for both records.
  struct Case {
    const char* name;
    const char* sim_half;
    const char* skill_half;
    bool compacts;
  } cases[] = {
      {"the skill node's form", kSim, kSkill, true},
      {"an observation under sensors_filtered only", kSim,
       R"({"result": {"action": 0, "sensors_filtered": {"observation": {"a": [1, 2], "b": 3.5}, "action_mask": [0, 1]},
           "reward": 2}})", true},
      {"a mask as a map of lists", kSim,
       R"({"result": {"action": 0, "policy_observation": [1, 2, 3], "sensors_filtered": {"action_mask": {"a": [1], "b": [0]}}}})",
       true},
      {"a mask the step does not record", kSim, R"({"result": {"action": 1, "policy_observation": [1, 2, 3]}})", true},
      {"a mask of other width", kSim,
       R"({"result": {"action": 1, "policy_observation": [1, 2, 3], "sensors_filtered": {"action_mask": [1, 1, 1]}}})",
       true},
      {"a NO-OP step", kSim, R"({"sim_id": "s-1", "result": {"action": null, "teacher_reward": 3}})", true},
      {"a discovery answer in place of a step", kSim, R"({"result": {"type": "observation_space_discovery"}})", true},
      {"the simulator's error answer", R"({"type": "step_response", "sim_id": "s-2", "error": "boom"})", kSkill, true},
      {"info at the half's top, a chosen action and a text reward", R"({"info": {"a": 1}, "result": {"truncated": true}})",
       R"({"top_selector_action": 0, "teacher_reward": "2.5", "result": {"action": 1, "policy_observation": [1, 2, 3],
           "sensors_filtered": {"action_mask": [1, 1]}, "action_logp": -1}})", true},
      {"sensors_filtered that is no map", kSim,
       R"({"result": {"action": 1, "policy_observation": [1, 2, 3], "sensors_filtered": [1, 1]}})", false},
      {"an action_logp that is text", kSim,
       R"({"action_logp": "low", "result": {"action": 1, "policy_observation": [1, 2, 3], "sensors_filtered": {"action_mask": [1, 1]}}})",
       false},
      {"a ragged observation", kSim,
       R"({"result": {"action": 1, "policy_observation": [1, 2], "sensors_filtered": {"action_mask": [1, 1]}}})", true},
  };
  // A step is read once when it is compacted, before it is known how a batch will be asked for.
  // The same stored reading therefore has to serve a batch with an action space, without one, and
  // with truncation split.
  const std::vector<std::pair<const char*, SampleBatchOptions>> options = {
      {"the manager's", {.action_space = Discrete::make(2)}},
      {"no action space", {}},
      {"split truncation", {.action_space = Discrete::make(2), .split_truncation = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records receive the same halves. `kept` has its steps compacted and `maps` stays as it
    // is, serving as the reference for every reading.
    zorvan_train::v2::Trailbook kept("e"), maps("e");
    // The case's step between two of the skill node's.
    const std::vector<std::pair<const char*, const char*>> halves = {{kSim, kSkill}, {c.sim_half, c.skill_half},
                                                                      {kSim, kSkill}};
    for (int64_t n = 0; n < 3; ++n) {
      for (Trailbook* book : {static_cast<Trailbook*>(&kept), static_cast<Trailbook*>(&maps)}) {
        // The text is parsed anew for each record, so the two share no parsed values and a change
        // in one can't hide a difference.
        book->add_sim_data(n, J(halves[n].first));
        ASSERT_TRUE(book->add_skill_data(n, J(halves[n].second)));
        // Set after the halves are combined and before the text is made, so the id is part of the
        // text and must be there when the step is read back from it.
        book->steps.at(n).as_dict().set("request_id", "e-" + std::to_string(n));  // as published
      }
      // The text has to be the dump of this very step, because its maps are later restored from
      // it. Steps 0 and 2 always compact; step 1 does so as its case says, and on refusal it
      // remains a map.
      EXPECT_EQ(kept.compact_step(n, json_dumps(kept.steps.at(n))), n != 1 || c.compacts);
    }
    EXPECT_EQ(kept.compact_step_count(), c.compacts ? 3u : 2u);
    EXPECT_FALSE(maps.compact_step(9, "{}")) << "no such step";
    // Run three times: with compact steps, after one was rebuilt, and after all became maps again.
    // An ASSERT in here leaves the lambda and not the test, so the later stages still run.
    const auto expect_same_reading = [&] {
      for (const auto& [what, o] : options) {
        SCOPED_TRACE(what);
        std::string kept_log, maps_log;
        std::optional<SampleBatch> a, b;
        {
          // Each conversion gets a capture of its own that ends with its block, so the two logs
          // can be compared line for line without mixing.
          LogCapture logs;
          a = kept.to_sample_batch(o);
          kept_log = logs.text();
        }
        {
          LogCapture logs;
          b = maps.to_sample_batch(o);
          maps_log = logs.text();
        }
        // The optionals are passed whole, so cases where the conversion fails are compared as well
        // as those giving a batch.
        zorvan_test::expect_same_batch(a, b);
        EXPECT_EQ(kept_log, maps_log);
      }
      EXPECT_EQ(kept.get_step_count(), maps.get_step_count());
      EXPECT_EQ(kept.has_policy_samples(), maps.has_policy_samples());
      // Both start at 0, so if the reading throws for both records the sums stay equal and the
      // error texts decide.
      double kept_reward = 0, maps_reward = 0;
      EXPECT_EQ(error_of([&] { kept_reward = kept.manager_episode_reward(); }),
                error_of([&] { maps_reward = maps.manager_episode_reward(); }));
      EXPECT_EQ(kept_reward, maps_reward);
      std::set<std::string> kept_sims, maps_sims;
      kept.manager_step_sims(kept_sims);
      maps.manager_step_sims(maps_sims);
      EXPECT_EQ(kept_sims, maps_sims);
      // Whole values are compared for the halves, and key order for the step. Steps are fetched
      // with `find_step` because some are compact at this point; this test uses `steps.at` just
      // for steps that are maps.
      for (int64_t n = 0; n < 3; ++n) {
        EXPECT_EQ(kept.sim_data.at(n), maps.sim_data.at(n));
        EXPECT_EQ(kept.skill_data.at(n), maps.skill_data.at(n));
        ASSERT_NE(kept.find_step(n), nullptr);
        EXPECT_EQ(kept.find_step(n)->as_dict().keys(), maps.find_step(n)->as_dict().keys());
        EXPECT_EQ(kept.find_step(n)->at("request_id"), maps.find_step(n)->at("request_id"));
      }
      EXPECT_EQ(kept.sim_data.size(), maps.sim_data.size());
      // No action space is given, so the actions go in as recorded. Having no episode is allowed
      // as long as both records agree.
      const auto ka = kept.to_single_agent_episode(), ma = maps.to_single_agent_episode();
      ASSERT_EQ(ka.has_value(), ma.has_value());
      if (ka) {
        EXPECT_EQ(ka->observations, ma->observations);
        EXPECT_EQ(ka->rewards, ma->rewards);
        EXPECT_EQ(ka->infos, ma->infos);
      }
    };
    expect_same_reading();
    // Delivered again, a half rebuilds its compact step as a map, the
    // step's other half kept.
    for (Trailbook* book : {static_cast<Trailbook*>(&kept), static_cast<Trailbook*>(&maps)})
      EXPECT_FALSE(book->add_skill_data(2, J(R"({"result": {"action": 0, "policy_observation": [9, 9, 9],
                                                 "sensors_filtered": {"action_mask": [1, 0]}}})")));
    // Step 2 compacts in every case, so rebuilding it lowers the count by exactly one: from 3 to
    // 2, or from 2 to 1.
    EXPECT_EQ(kept.compact_step_count(), c.compacts ? 2u : 1u);
    // The simulator half was not sent again, so it has to come back out of the compact step's text
    // unchanged.
    EXPECT_EQ(kept.sim_data.at(2), J(kSim));
    // The id was set on the step and belongs to neither half, so a rebuild from the halves alone
    // would lose it.
    EXPECT_EQ(kept.steps.at(2).at("request_id"), Value("e-2"));
    expect_same_reading();
    // Whole maps again for a caller that changes them.
    EXPECT_EQ(kept.get_complete_steps().size(), 3u);
    // The call hands out the stored maps, which a caller may change. A reading kept from before
    // could then contradict its step, so no compact step may remain.
    EXPECT_EQ(kept.compact_step_count(), 0u);
    // Turning the steps back into maps must change nothing that the readers see, including the
    // rebuilt step's new observation and mask.
    expect_same_reading();
  }
}
