// The run fitted to the memory it may use: the threads it takes, or a
// failure before any work when not even one thread fits.
#pragma once

#include "engine/memory_model.hpp"
#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"

// What this process may use now: the limits of the kernel and the address
// space already mapped.
MemoryBudget measureMemoryBudget();

// Before the targets are read (their steps may already run on threads):
// under a limit on the address space the threads' stacks must leave room for
// the run; under a limit on the user's
// processes the threads are no more than it lets this process start, and
// never fewer than 1.
void limitSetupThreads(const MemoryBudget& budget);

// The most threads, at most threads and at least 1, that this process may
// run when it may start taskRoom more tasks.
int threadsForTaskRoom(int threads, double taskRoom);

// Before the scenario matrix and the probabilities are taken, once the run's
// sizes are known: fails with "ERROR: not enough memory!" when not even the
// least that every run of these sizes holds fits, at one thread (what its
// margins and files add is known only once they are read).
// discreteStart: every variable starts from the discretised normal.
void refuseSizesBeyondMemory(int nmbVars, int nmbScen, bool discreteStart,
                             const MemoryBudget& budget);

// The run's sizes, as the memory model takes them, once alg holds every
// target. dataValues: the observations the margins keep (data road), else 0;
// startFileValues: what a trial reads from the data as its start (data road
// with no starting-values file), else 0; keptStartFileValues: of them, the
// numbers as read, which the run keeps for its later trials.
RunShape runShape(const QEL_Alg& alg, const RunOptions& runOptions, double dataValues,
                  double startFileValues, double keptStartFileValues = 0);

// Takes as many threads as the run's peak fits, or fails with
// "ERROR: not enough memory!".
void fitRunToMemory(const RunShape& shape, const MemoryBudget& budget);
