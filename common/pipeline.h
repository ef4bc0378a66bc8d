// The ordered pipeline: jobs submitted in archive order run on worker
// threads, and their results are committed strictly in submission order.
//
// A job is a work function and a commit function.  The work function runs on
// a worker (inline on the caller when threads == 1) and writes the job's
// output bytes through its PipelineJob handle; every line it prints through
// print_out/print_err is captured.  When the job is the oldest one not yet
// committed (the head), its buffered bytes go to the sink, its captured lines
// are replayed, then its commit function runs on the thread that holds the
// head.  Commit functions run one at a time, in submission order, so they may
// touch state that only commit functions share without locks; they may run
// on a worker while the producer is inside pipeline_submit, so what the
// producer reads too is read only after pipeline_finish.
//
// Memory: at most 2 * threads jobs are in flight (pipeline_submit blocks
// while the window is full), or as many as pipeline_set_window allows.  A job
// keeps its output in memory up to PIPELINE_JOB_BYTES; a job that needs more
// waits inside job_write until it is the head and then streams to the sink,
// so only the head ever holds more.  Done jobs waiting for the head hold at
// most 2 * threads * PIPELINE_JOB_BYTES together: beyond that, workers start
// no job but the head, so a wide window of small jobs runs ahead of a slow
// head without the memory growing with the window.
//
// Status: a failed write to the sink (an errno value) or a nonzero commit
// result is the pipeline's failure.  The job whose write failed still has its
// lines printed and its commit run.  From then on no job output is written,
// a job not yet started skips its work (its commit gets ECANCELED), the lines
// of later jobs are dropped (a sequential run would have stopped), every
// later pipeline_submit returns the failure at once without running
// anything, and pipeline_finish returns it.  Every accepted job is still
// committed, in order, so commit functions can release what they hold;
// pipeline_failure tells them whether the pipeline failed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

// Output a job may hold in memory before it must stream at the head.
constexpr uint64_t PIPELINE_JOB_BYTES = uint64_t{8} << 20;

struct PipelineJob;

// Appends bytes to the job's output.  0, or an errno value: EBADF for a
// pipeline without a sink, the sink's write error, ECANCELED when the
// pipeline failed meanwhile.  May block until the job is the head.
int job_write(PipelineJob* job, const void* bytes, size_t size);
// Appends size zero bytes to be filled in later by job_patch; *at is their
// offset from the job's start.  Errors as job_write.
int job_reserve(PipelineJob* job, size_t size, uint64_t* at);
// Overwrites size bytes at `at` (from the job's start) of what the job has
// written, in memory or on the sink.  EINVAL when the range was not written.
int job_patch(PipelineJob* job, uint64_t at, const void* bytes, size_t size);
// Drops everything the job has written so far (a truncate of the sink back to
// the job's start when it was streaming).  0 or an errno value.
int job_rewind(PipelineJob* job);
// Waits until the job is the head, then writes what it holds to the sink;
// from then on its output streams, as a job's beyond PIPELINE_JOB_BYTES
// does.  For a job whose output must not grow in memory.  0, or an errno
// value: EBADF without a sink, ECANCELED when the pipeline failed meanwhile,
// the sink's write error.
int job_stream(PipelineJob* job);
// Bytes the job has written so far (after its last rewind).
uint64_t job_written(const PipelineJob* job);
// The job's position in submission order, from 0.
uint64_t job_index(const PipelineJob* job);

struct Pipeline;

// The work function's result is handed to its commit function unchanged.
using PipelineWork = std::function<int(PipelineJob* job)>;
// Returns 0 to go on; anything else becomes the pipeline's failure.
using PipelineCommit = std::function<int(int work_status)>;

// A pipeline with `threads` workers (1 or less: everything inline, no thread)
// writing job output to sink_fd from sink_offset on, by pwrite; sink_fd -1:
// no sink (jobs produce only messages and counters).  Null when out of
// threads.
Pipeline* pipeline_open(int threads, int sink_fd, uint64_t sink_offset);
// Queues one job, blocking while the window is full.  0, or the pipeline's
// failure (the job is then dropped: neither function runs).
int pipeline_submit(Pipeline* pipeline, PipelineWork work, PipelineCommit commit);
// Lets up to `jobs` jobs be in flight (never fewer than 2 * threads), for
// producers of many small jobs that should run ahead of a slow head; each
// job in flight costs the producer what it holds for it (an open file, say).
void pipeline_set_window(Pipeline* pipeline, size_t jobs);
// Waits until every accepted job is committed, then frees the pipeline.
// 0 with *end_offset (optional) the sink offset after the last byte written,
// or the pipeline's failure.
int pipeline_finish(Pipeline* pipeline, uint64_t* end_offset);
// The pipeline's failure so far, 0 when none; meant for commit functions.
int pipeline_failure(const Pipeline* pipeline);
// From a commit function only: appends bytes to the sink right after the
// committing job's output (and what this commit appended before), for an
// entry whose content depends on the jobs committed before it.  0, or an
// errno value: EBADF without a sink, ECANCELED once the pipeline failed,
// the sink's write error (which also becomes the pipeline's failure).
int pipeline_commit_write(Pipeline* pipeline, const void* bytes, size_t size);
