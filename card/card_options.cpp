// Names, capacities, timing values and the fault syntax of the virtual card.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "card/card_commands.h"
#include "card/virtual_card.h"
#include "base/text.h"

namespace talvox {
namespace {

struct NamedFault {
  const char* name;
  CardFaultKind kind;
};

constexpr NamedFault kFaultNames[] = {
    {"no-answer", CardFaultKind::NoAnswer},
    {"short", CardFaultKind::ShortReport},
    {"wrong-id", CardFaultKind::WrongReportId},
    {"hab-closed", CardFaultKind::HabClosed},
    {"wrong-ack", CardFaultKind::WrongAck},
    {"bad-sector", CardFaultKind::BadSector},
    {"stuck-bits", CardFaultKind::StuckBits},
    {"no-flashloader", CardFaultKind::NoFlashloader},
    {"unplug", CardFaultKind::Unplug},
};

const char* CommandName(uint16_t code) {
  for (const auto& entry : kCommandNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

const char* CardModeName(CardMode mode) {
  switch (mode) {
    case CardMode::Absent: return "absent";
    case CardMode::Running: return "running";
    case CardMode::BootRom: return "rom";
    case CardMode::Flashloader: return "flashloader";
  }
  return "?";
}

bool ParseCardStartMode(const std::string& text, CardStartMode* mode) {
  if (text == "auto") *mode = CardStartMode::PowerOn;
  else if (text == "running") *mode = CardStartMode::Running;
  else if (text == "rom") *mode = CardStartMode::BootRom;
  else if (text == "flashloader") *mode = CardStartMode::Flashloader;
  else return false;
  return true;
}

uint32_t CardFlashCapacity(uint16_t flashId) {
  uint32_t code = flashId >> 8;
  if (code == 0x05) return 64 * 1024;
  if (code >= 0x10 && code <= 0x19) return 2u << code;
  return 0;
}

bool ParseCardTimingModel(const std::string& text, CardTimingModel* model) {
  if (text == "off") *model = CardTimingModel::Off;
  else if (text == "hs") *model = CardTimingModel::HighSpeed;
  else if (text == "fs") *model = CardTimingModel::FullSpeed;
  else return false;
  return true;
}

CardTiming CardTimingFor(CardTimingModel model) {
  CardTiming timing;
  switch (model) {
    case CardTimingModel::Off:
      timing = CardTiming{0, 0, 0, 0, 0, 0};
      break;
    case CardTimingModel::HighSpeed:
      // High-speed interrupt endpoint: up to 1024 bytes per 125 us microframe.
      timing.packetBytes = 1024;
      timing.intervalUs = 125;
      break;
    case CardTimingModel::FullSpeed:
      // Full-speed interrupt endpoint: up to 64 bytes per 1 ms frame.
      timing.packetBytes = 64;
      timing.intervalUs = 1000;
      break;
  }
  return timing;
}

bool ParseCardFault(const std::string& text, CardFault* fault, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "故障 \"" + text + "\": " + why;
    return false;
  };
  CardFault parsed;
  size_t at = text.find('@');
  std::string kindName = text.substr(0, at);
  std::string trigger = at == std::string::npos ? std::string() : text.substr(at + 1);
  bool known = false;
  for (const auto& entry : kFaultNames) {
    if (kindName == entry.name) {
      parsed.kind = entry.kind;
      known = true;
    }
  }
  if (!known) {
    return fail("未知的故障类型 (可用: no-answer、short、wrong-id、hab-closed、wrong-ack、bad-sector、"
                "stuck-bits、no-flashloader、unplug)");
  }
  if (at != std::string::npos && trigger.empty()) return fail("@ 后面缺少触发条件");

  switch (parsed.kind) {
    case CardFaultKind::BadSector:
    case CardFaultKind::StuckBits: {
      if (trigger.empty()) return fail("需要 @地址");
      size_t colon = trigger.find(':');
      uint64_t value = 0;
      if (!ParseNumber(trigger.substr(0, colon), 0xFFFFFFFF, &value)) {
        return fail("扇区地址无效");
      }
      parsed.address = static_cast<uint32_t>(value);
      if (colon != std::string::npos) {
        if (parsed.kind == CardFaultKind::StuckBits) return fail("stuck-bits 不接受 :K");
        if (!ParseNumber(trigger.substr(colon + 1), 0xFFFFFFFF, &value) || value < 2) {
          return fail("':' 后的尝试次数 K 至少为 2");
        }
        parsed.attempt = static_cast<uint32_t>(value);
      }
      break;
    }
    case CardFaultKind::NoFlashloader:
      if (!trigger.empty()) return fail("no-flashloader 不接受触发条件");
      break;
    default: {
      if (trigger.empty()) break;
      uint64_t value = 0;
      if (ParseNumber(trigger, UINT64_MAX, &value)) {
        if (value == 0) return fail("输入报告从 1 开始编号");
        parsed.trigger = CardFaultTrigger::AtReport;
        parsed.report = value;
        break;
      }
      size_t hash = trigger.find('#');
      std::string command = trigger.substr(0, hash);
      bool found = false;
      for (const auto& entry : kCommandNames) {
        if (command == entry.name) {
          parsed.command = entry.code;
          found = true;
        }
      }
      if (!found) {
        if (command.rfind("0x", 0) != 0 || !ParseNumber(command, 0xFFFF, &value)) {
          return fail("触发条件既不是报告序号也不是命令");
        }
        parsed.command = static_cast<uint16_t>(value);
      }
      parsed.trigger = CardFaultTrigger::OnCommand;
      if (hash != std::string::npos) {
        if (!ParseNumber(trigger.substr(hash + 1), 0xFFFFFFFF, &value) || value == 0) {
          return fail("'#' 后的次数从 1 开始编号");
        }
        parsed.occurrence = static_cast<uint32_t>(value);
      }
      break;
    }
  }
  *fault = parsed;
  return true;
}

std::string FormatCardFault(const CardFault& fault) {
  std::string text = "?";
  for (const auto& entry : kFaultNames) {
    if (entry.kind == fault.kind) text = entry.name;
  }
  if (fault.kind == CardFaultKind::BadSector || fault.kind == CardFaultKind::StuckBits) {
    text += "@" + Hex(fault.address);
    if (fault.attempt != 0) text += ":" + std::to_string(fault.attempt);
    return text;
  }
  switch (fault.trigger) {
    case CardFaultTrigger::Always:
      break;
    case CardFaultTrigger::AtReport:
      text += "@" + std::to_string(fault.report);
      break;
    case CardFaultTrigger::OnCommand: {
      const char* name = CommandName(fault.command);
      text += "@" + (name ? std::string(name) : Hex(fault.command));
      if (fault.occurrence != 0) text += "#" + std::to_string(fault.occurrence);
      break;
    }
  }
  return text;
}

}  // namespace talvox
