// Routes of the job server: the request handlers of the HTTP job API (start,
// list, get, stop, restart), the JSON reply convention, the agent builder for
// job requests, and the training job runner with its per-cycle callback.
//
// Replies are JSON objects (the job list a JSON array); every refusal is an
// object whose "error" holds the message, with "active_job_id" when another
// active job is the cause and "job_id" when it concerns the job in the path.
//
// Bodies are read as the API defines them: members and keys a request does
// not need are ignored (start, restart, the short agent form), a stop reads
// no body, a restart body that is not JSON counts as none, and an active
// job is reported (409) before anything but a start body that is not JSON.
//
// What a request may not choose (refused with 400 before any record exists):
// a program to run (a trainer configuration's "network.launch", unless the
// server allows that program), or a path outside the job's own folder
// <job root>/<job id>/ (a skill's checkpoint_uri, active_working_directory,
// target.v2.checkpoint_dir, the post-processing file names; resolved after
// ".." and symlinks, so neither the job root nor another job's folder).
// What can be checked before training is: the trainer configuration record
// (500 "Failed to create trainer: …", as its construction answers), the V2
// settings, the agent (every teacher, controller, coach and perceptor
// known), UTF-8, a cycle count that is a whole number. A job's outputs go to its folder, its checkpoints
// to checkpoints/<skill name>, a V2 job's to v2_checkpoints/.
//
// Checkpoints: every checkpoint a skill writes puts the job's checkpoint
// locations into the store at once, with the cycles it holds as the job's
// stored count (never the running count, which a crash would lose). A restart copies the newest checkpoints
// of the job it continues into its own folder and counts on from the cycles
// they hold (the job's own count when they record none), so a job the
// server lost in a crash continues from what it saved.
//
// Cycle counts of a job are per skill, as `zorvan train` counts them: a job
// of N cycles trains every learned skill of its agent for N cycles, and its
// completed count is the number of cycles completed over all its skills
// divided by the number of skills trained (rounded down), so it reaches the
// total exactly when the last skill has trained its last cycle. A restart
// trains every skill for the remaining cycles, each from its checkpoint.
//
// Threads: handlers run on the HTTP server's worker threads; the registry's
// lock makes the active-job test and the creation of a record one step, so
// at most one job is active. Each job runs on a thread of its own
// (JobTask); the trainer calls the per-cycle callback on it. Handlers never
// wait on a job: a stop only marks it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/value.h"
#include "zorvan_train/server/taskwarden.h"

namespace zorvan_train::server {

// Raised between training cycles when a graceful stop has been requested.
// Not a std::exception, so handlers of ordinary errors let it through.
struct _StopRequested {};

// What the server lets requests do.
struct ServerSettings {
  // Every job's folder lies here (absolute).
  std::filesystem::path job_root = std::filesystem::absolute("zorvan-jobs");
  // Programs (argv[0] as written) that a trainer configuration's
  // "network.launch" may start; empty refuses every launch.
  std::vector<std::string> allowed_launch;
};

// The application state the handlers find at every request.
struct JobApp {
  std::shared_ptr<Taskwarden> taskwarden;  // the application key "taskwarden"
  ServerSettings settings;
};

struct Request {
  JobApp* app = nullptr;
  std::optional<std::string> body;  // absent when the request has none
  std::string job_id;               // the path parameter "job_id"
};

struct Reply {
  int status = 200;
  zorvan_core::Value data;
  std::string location;  // the "Location" header, when not empty
};

// The thread that runs one job.
struct JobTask {
  std::thread thread;
  ~JobTask();
};

Reply _json_response(zorvan_core::Value data, int status = 200);

Reply start_job(const Request& request);
Reply list_jobs(const Request& request);
Reply get_job(const Request& request);
Reply stop_job(const Request& request);
Reply restart_job(const Request& request);

// The agent of a job request: a full serialised agent when the description
// holds "id", else the short form {"sensors": [{"name", "description",
// "index"}], "skills": [{"name", "teacher"}]}. Teachers are resolved through
// the implementation registry only; nothing a request names is loaded.
zorvan_core::AgentPtr _build_agent_from_simple(const zorvan_core::Value& agent_json);

// Runs one job to its outcome on the calling thread: "running", training
// with the per-cycle callback (and the checkpoint callback that records the
// job's checkpoint locations), then "completed" (with the checkpoints its
// training produced), "stopped" (a granted stop request, or an interrupt of
// the server; every file of its checkpoint kept) or "failed" (with the
// error). The trainer is closed and released when the job ends, whatever
// the outcome.
void _run_training(const std::string& job_id, Taskwarden& taskwarden, zorvan_core::AgentPtr agent,
                   std::shared_ptr<trainer::Trainer> trainer, int64_t cycles);

// Ends a lingering network-manager actor ("NetworkMgrActor"): its
// simulators are stopped first, then the actor is killed. Never fails.
void _cleanup_ray_actors();

// What the checkpoints of `job` in its own folder hold: their locations and
// the cycles in them, counted as its runner counts them; nothing when it has
// none that says (a checkpoint write a crash cut short is put right first).
// For a job its server lost in a crash, whose last checkpoint may not have
// reached the store.
std::optional<Taskwarden::SavedProgress> saved_progress(const JobRecord& job, const ServerSettings& settings);

// Skill name -> checkpoint location of every skill of the agent whose
// location holds a checkpoint that training wrote, in the agent's order.
std::vector<std::pair<std::string, std::string>> produced_checkpoints(const zorvan_core::Agent& agent);

}  // namespace zorvan_train::server
