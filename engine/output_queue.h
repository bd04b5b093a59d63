// The one writer of a factory line's output: a thread of its own with a queue
// that owns stdout, stderr and the result log, so that no job ever waits on
// a terminal, a pipe or a disk. A job's events are queued and the call
// returns; the writer takes everything that is ready at once, appends the
// records among it to the log in one write and one flush to the disk, then
// writes the text.
//
// A reader that never reads (a script stopped, a pipe nobody empties) costs
// at most kOutputQueueCapBytes of text waiting; beyond that, text for stdout
// is dropped and counted, never a job held up. Records are never dropped: the
// log is the line's account of every card.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/append_line.h"

namespace talvox {

// What stdout may hold back before text is dropped.
constexpr size_t kOutputQueueCapBytes = 4u << 20;

class OutputQueue {
 public:
  // Writes text to its stream; false when it could not.
  using Writer = std::function<bool(const std::string& text)>;
  // `log` may be null (no records); it must outlive the queue.
  OutputQueue(Writer out, Writer err, AppendOnlyFile* log,
              size_t capBytes = kOutputQueueCapBytes);
  ~OutputQueue();  // writes what is queued, then ends the thread
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Text for stdout.
  void Print(std::string text);
  // Text for stdout made when its turn comes, which replaces the last frame
  // still waiting: a table redrawn over itself only needs its newest drawing,
  // and only the writer knows what the screen shows when it is drawn.
  void Frame(std::function<std::string()> draw);
  // Text for stderr; never dropped.
  void Say(std::string text);
  // A record for the log, and the text that follows it on stdout once the
  // record is written; `then` is given whether it was.
  void Record(std::string line, std::function<std::string(bool written)> then);
  // Returns once everything queued so far has been written.
  void Drain();

  size_t droppedBytes() const;
  size_t droppedWrites() const;
  size_t recordErrors() const;
  std::string firstRecordError() const;

 private:
  enum class Kind { Out, Frame, Err, Record };
  struct Item {
    Kind kind;
    std::string text;
    std::function<std::string(bool)> then;
    std::function<std::string()> draw;
  };
  void Push(Item item);
  void Loop();

  Writer out_;
  Writer err_;
  AppendOnlyFile* log_;
  const size_t capBytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> items_;
  size_t queuedBytes_ = 0;  // stdout text waiting
  bool writing_ = false;
  bool stopping_ = false;
  size_t droppedBytes_ = 0;
  size_t droppedWrites_ = 0;
  size_t recordErrors_ = 0;
  std::string firstRecordError_;
  std::thread thread_;
};

}  // namespace talvox
