/*
 * Moves a line's output onto one thread: callers append items under a mutex, and the loop swaps
 * out the whole queue and does the slow writing with the mutex released. Within a batch the
 * records reach the log first, then texts go out in queue order. Destruction sets a flag and
 * joins, and the loop ends only once the queue is empty.
 */
#include "engine/output_queue.h"

namespace talvox {

// Starting the thread here is sound only because thread_ is the last member declared: everything
// Loop touches is already constructed.
OutputQueue::OutputQueue(Writer out, Writer err, AppendOnlyFile* log, size_t capBytes)
    : out_(std::move(out)), err_(std::move(err)), log_(log), capBytes_(capBytes),
      thread_([this] { Loop(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void OutputQueue::Push(Item item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item.kind == Kind::Out || item.kind == Kind::Frame) {
      // Only a frame at the very end is replaced; one followed by another item stays, which keeps
      // the output in order.
      if (item.kind == Kind::Frame && !items_.empty() && items_.back().kind == Kind::Frame) {
        queuedBytes_ -= items_.back().text.size();
        items_.pop_back();
      }
      // With a cap of 10 and 8 bytes waiting, a 3-byte text is dropped whole, yet a later 2-byte
      // one still fits.
      if (queuedBytes_ + item.text.size() > capBytes_) {
        droppedBytes_ += item.text.size();
        ++droppedWrites_;
        return;
      }
      queuedBytes_ += item.text.size();
    }
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void OutputQueue::Print(std::string text) { Push({Kind::Out, std::move(text), nullptr, nullptr}); }
void OutputQueue::Frame(std::function<std::string()> draw) {
  Push({Kind::Frame, "", nullptr, std::move(draw)});
}
void OutputQueue::Say(std::string text) { Push({Kind::Err, std::move(text), nullptr, nullptr}); }
void OutputQueue::Record(std::string line, std::function<std::string(bool)> then) {
  Push({Kind::Record, std::move(line), std::move(then), nullptr});
}

// Must not be called from a `then` or `draw` callback: writing_ is true while those run, so the
// wait would never end.
void OutputQueue::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return items_.empty() && !writing_; });
}

void OutputQueue::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) {
      if (stopping_) return;
      continue;
    }
    std::deque<Item> batch;
    batch.swap(items_);
    queuedBytes_ = 0;
    writing_ = true;
    lock.unlock();

    // The records that are ready together share one write and one flush.
    std::vector<std::string> records;
    for (const Item& item : batch) {
      if (item.kind == Kind::Record) records.push_back(item.text);
    }
    bool written = true;
    std::string error;
    if (!records.empty()) written = log_ && log_->AppendLines(records, &error);
    if (!written) {
      // The batch is appended as one, so a failure counts every record in it.
      std::lock_guard<std::mutex> counts(mutex_);
      recordErrors_ += records.size();
      if (firstRecordError_.empty()) firstRecordError_ = error.empty() ? "无法写入结果记录" : error;
    }
    size_t failedWrites = 0;
    for (Item& item : batch) {
      std::string text = item.kind == Kind::Record ? (item.then ? item.then(written) : "")
                         : item.kind == Kind::Frame ? item.draw()
                                                    : std::move(item.text);
      if (text.empty()) continue;
      const bool ok = item.kind == Kind::Err ? err_(text) : out_(text);
      if (!ok && item.kind != Kind::Err) ++failedWrites;
    }

    lock.lock();
    droppedWrites_ += failedWrites;
    writing_ = false;
    // Items pushed during the write keep Drain waiting for another round.
    if (items_.empty()) idle_.notify_all();
  }
}

size_t OutputQueue::droppedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedBytes_;
}
size_t OutputQueue::droppedWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedWrites_;
}
size_t OutputQueue::recordErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recordErrors_;
}
std::string OutputQueue::firstRecordError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstRecordError_;
}

}  // namespace talvox
