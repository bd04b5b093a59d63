// The overlapped report channel over a message-mode named pipe, the way it
// drives a real HID interface: whole reports, the wait limit, cancelling,
// short reports and a peer that goes away.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/win32/overlapped_channel.h"

namespace talvox::win32 {
namespace {

constexpr int kWaitMs = 200;  // the channel's limit in these tests

// The far end: a message-mode pipe server written with plain blocking calls.
class PipePair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring name = L"\\\\.\\pipe\\talvox-channel-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(++counter_);
    server_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                               4096, 0, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    channel_ = std::make_unique<OverlappedChannel>(client);
  }
  void TearDown() override {
    channel_.reset();
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
  }

  void ServerSends(std::vector<uint8_t> message) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(server_, message.data(), static_cast<DWORD>(message.size()), &written,
                          nullptr));
  }
  std::vector<uint8_t> ServerReceives() {
    std::vector<uint8_t> message(4096);
    DWORD got = 0;
    if (!ReadFile(server_, message.data(), static_cast<DWORD>(message.size()), &got, nullptr)) {
      return {};
    }
    message.resize(got);
    return message;
  }
  static std::vector<uint8_t> Report(uint8_t id, size_t length, uint8_t fill) {
    std::vector<uint8_t> report(length, fill);
    report[0] = id;
    return report;
  }

  HANDLE server_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<OverlappedChannel> channel_;
  static inline int counter_ = 0;
};

TEST_F(PipePair, WholeReportsBothWays) {
  std::vector<uint8_t> out = Report(1, 1025, 0x5A);
  TransferOutcome sent = channel_->WriteReport(out.data(), out.size(), kWaitMs);
  EXPECT_TRUE(sent.completed);
  EXPECT_EQ(sent.transferred, 1025u);
  EXPECT_EQ(ServerReceives(), out);

  ServerSends(Report(3, 65, 0x56));
  uint8_t in[65] = {};
  TransferOutcome got = channel_->ReadReport(in, sizeof in, kWaitMs);
  EXPECT_TRUE(got.completed);
  EXPECT_TRUE(got.immediate);  // it was waiting in the pipe
  EXPECT_EQ(got.transferred, 65u);
  EXPECT_EQ(in[0], 3);
  EXPECT_EQ(in[64], 0x56);
}

// Nothing comes: the read fails when the wait runs out. After the cancel the
// next report arrives intact, and the event holds no stale completion.
TEST_F(PipePair, TimeOutThenCancelLeavesTheNextReportIntact) {
  uint8_t in[65] = {};
  TransferOutcome none = channel_->ReadReport(in, sizeof in, kWaitMs);
  EXPECT_FALSE(none.completed);
  channel_->CancelIo();

  ServerSends(Report(4, 65, 0x11));
  TransferOutcome got = channel_->ReadReport(in, sizeof in, kWaitMs);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.transferred, 65u);
  EXPECT_EQ(in[0], 4);
  EXPECT_EQ(in[1], 0x11);

  // A second silent read must wait again rather than see an old signal.
  EXPECT_FALSE(channel_->ReadReport(in, sizeof in, kWaitMs).completed);
}

// A read left pending by a time-out and never cancelled by the caller (the
// probe just closes its handle) is settled by the next transfer: it cannot
// swallow the report meant for that transfer's successor.
TEST_F(PipePair, UncancelledTimeOutIsSettledByTheNextTransfer) {
  uint8_t in[65] = {};
  EXPECT_FALSE(channel_->ReadReport(in, sizeof in, kWaitMs).completed);
  std::vector<uint8_t> out = Report(1, 1025, 0x01);
  EXPECT_TRUE(channel_->WriteReport(out.data(), out.size(), kWaitMs).completed);
  EXPECT_EQ(ServerReceives(), out);
  ServerSends(Report(3, 65, 0x78));
  TransferOutcome got = channel_->ReadReport(in, sizeof in, kWaitMs);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(in[0], 3);
  EXPECT_EQ(in[1], 0x78);
}

// A signal on the channel's event that is not the waiting transfer's own
// completion (one left behind by an earlier transfer, say) must not end it:
// reported done with 0 bytes, the read would still be in flight and would
// take the next report into a buffer that has moved on. It goes on waiting
// and takes its own report.
TEST_F(PipePair, ForeignSignalDoesNotEndATransferInFlight) {
  std::thread peer([this] {
    Sleep(50);
    SetEvent(channel_->event());
    Sleep(50);
    ServerSends(Report(4, 65, 0x33));
  });
  uint8_t in[65] = {};
  TransferOutcome got = channel_->ReadReport(in, sizeof in, 1000);
  peer.join();
  EXPECT_TRUE(got.completed);
  EXPECT_EQ(got.transferred, 65u);
  EXPECT_EQ(in[0], 4);
  EXPECT_EQ(in[1], 0x33);
}

// A short report is delivered as it is; judging it belongs to the transport.
TEST_F(PipePair, ShortReportKeepsItsLength) {
  ServerSends(Report(4, 64, 0x22));
  uint8_t in[65] = {};
  TransferOutcome got = channel_->ReadReport(in, sizeof in, kWaitMs);
  EXPECT_TRUE(got.completed);
  EXPECT_EQ(got.transferred, 64u);
}

// The peer leaves (a card going off the bus): reads and writes fail outright,
// which the channel treats like transfers that never complete.
TEST_F(PipePair, PeerThatLeavesFailsEveryTransfer) {
  DisconnectNamedPipe(server_);
  uint8_t in[65] = {};
  EXPECT_FALSE(channel_->ReadReport(in, sizeof in, kWaitMs).completed);
  std::vector<uint8_t> out = Report(1, 1025, 0);
  EXPECT_FALSE(channel_->WriteReport(out.data(), out.size(), kWaitMs).completed);
}

}  // namespace
}  // namespace talvox::win32
