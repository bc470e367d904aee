// The tasks that run one session each: a thread or a forked process, with start, is-alive,
// join with a time limit, a changeable name and (processes) terminate.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quaywire::detail {

// Created by the listening thread; the task list holds it under the server class's lock.
class Task {
 public:
  using Target = std::function<void()>;

  explicit Task(Target target, std::string name)
      : target_(std::move(target)), name_(std::move(name)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  virtual ~Task() = default;

  virtual void start() = 0;
  virtual bool is_alive() = 0;
  // Waits for the end at most `timeout` seconds.
  virtual void join(double timeout) = 0;
  // Processes only; threads are left alone.
  virtual bool can_terminate() const { return false; }
  virtual void terminate() {}
  // "<Thread(127.0.0.1:40312, started)>", "<Process(127.0.0.1:40312, pid=4242, stopped)>".
  virtual std::string repr() = 0;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

 protected:
  Target target_;
  std::string name_;
};

class ThreadTask : public Task {
 public:
  using Task::Task;
  // A thread still running here was reported by a join and is detached, not waited for.
  ~ThreadTask() override;

  void start() override;
  bool is_alive() override;
  void join(double timeout) override;
  std::string repr() override;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// Runs the target in a forked child, which then ends with _exit() (status 0, or 1 when the
// target failed); no destructor or exit handler of the parent's objects runs in the child.
class ProcessTask : public Task {
 public:
  using Task::Task;
  ~ProcessTask() override;

  void start() override;
  bool is_alive() override;
  void join(double timeout) override;
  bool can_terminate() const override { return true; }
  // SIGTERM (SIGKILL on BSD systems); a child that is gone already is not an error.
  void terminate() override;
  std::string repr() override;

  pid_t pid() const { return pid_; }
  // The wait status once the child has been reaped.
  std::optional<int> status() const { return status_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quaywire::detail
