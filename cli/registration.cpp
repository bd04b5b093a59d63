// The command line's tree: every subcommand, option, metavariable and help
// text of `talvox`, in one place. The commands themselves (cmd_*.cpp,
// signing.cpp) know nothing of the parser; they get their options filled in
// here (commands.h) and return their exit code. CLI11 is a header of some
// 10 000 lines that each file including it compiles again: only this file,
// the parser's own (command_line.cpp), the manual page and the completion
// include it, and the build compiles those four as one unit.
//
// Metavariables name what a value is: FILE, DIR, PATH (a socket or pipe),
// PORT, MS (milliseconds), N, NAME, MODE...; never the parser's TEXT.
#include "cli/registration.h"

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command_output.h"
#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/messages.h"
#include "engine/flash_image.h"
#include "package/package.h"

namespace talvox::cli {
namespace {

// A positional argument the command cannot do without; the usage line shows
// it without brackets and the help names it once, without a type.
CLI::Option* AddPositional(CLI::App* command, const std::string& name, std::string* value,
                           const std::string& help) {
  // A name without dashes makes the option positional. Since it is required, the command's
  // callback does not run without it. The parser keeps a reference to *value, so the string has to
  // live until parsing is over; the callers' options structs do, because the command's callback
  // owns them.
  return command->add_option(name, *value, help)->required()->type_name("");
}

// A command that prints one JSON object with --json (errors included: the
// parser's are turned into that object too, see command_line.cpp). `run`
// gets the options once the parser has filled them.
template <typename Options>
CLI::App* AddJsonCommand(CLI::App* parent, const std::string& name, const std::string& description,
                         int (*run)(const Options&), int* exitCode, const std::string& jsonHelp,
                         std::shared_ptr<Options> options) {
  // Options can be any struct with a `json` member that add_flag accepts, and its type has to be
  // the one `run` takes. The command is returned so that the caller can add its own options
  // afterwards, which works because the callback reads the struct when it runs and not when it is
  // registered.
  CLI::App* command = parent->add_subcommand(name, description);
  command->add_flag("--json", options->json, jsonHelp);
  // The captured shared_ptr is what keeps the options alive after the registering function
  // returns; the parser itself holds mere references into the struct. exitCode is captured as a
  // raw pointer and therefore has to outlive the parse.
  command->callback([options, run, exitCode] { *exitCode = run(*options); });
  return command;
}

// The option that lets a package the signature check refuses through.
void AddAllowUnsignedOption(CLI::App* command, bool* allow) {
  // Shared by `update` and `verify`, so that the flag has one name and one explanation in both.
  command->add_flag("--allow-unsigned", *allow,
                    "本机配置了受信任的密钥时, 仍然使用没有签名、签名密钥不受信任或签名不符的固件包 "
                    "(日志和 JSON 中会注明)");
}

// ---- package ..., czip ... ----------------------------------------------------

void AddPackageCommands(CLI::App& app, int* exitCode) {
  // The group has no callback of its own; the work hangs on its subcommands. Exactly one of them
  // has to be given, and a bare `talvox package` ends in the parser error that ParseErrorText
  // words as a missing subcommand.
  CLI::App* package = app.add_subcommand("package", "固件包 (.ekf) 的检查、查看、解包、打包和签名");
  package->require_subcommand(1);
  // The limits in the help texts below are built from the constants, so a changed limit shows up
  // in the help without an edit here.
  const std::string sizes = std::to_string(kPackageMinSize) + " 到 " + std::to_string(kPackageMaxSize);
  const std::string inputLimit = SizeText(kMaxInputSize);
  const std::string unpackLimit = SizeText(kMaxUnpackedSize);
  const std::string ratio = std::to_string(kDeflateMaxRatio) + ":1";

  // The pattern for each command below: a fresh options struct, the command with its callback,
  // then the options bound to fields of that struct. `check` and `info` use the same type but
  // separate objects, so neither sees values meant for the other.
  auto check = std::make_shared<PackageFileOptions>();
  CLI::App* checkCmd = AddJsonCommand(
      package, "check",
      "按升级工具加载固件包的步骤检查 FILE (大小范围、文件头、CRC、[CORE.BIN] 条目)，\n"
      "并显示升级工具在拒绝时会弹出的提示 (消息 108 到 111)。\n"
      "退出码: 0 接受；1 拒绝 (消息 110、111)；2 文件无法打开或读取 (消息 109、108) 或用法错误。",
      RunPackageCheck, exitCode,
      std::string(kJsonHelp) + "；键: accepted、message_id (108-111 或 null)、"
                               "core_size (FindCoreEntrySize 的结果或 null)、message、io_error (系统错误的中文原因) 和 "
                               "io_error_system (系统自己的说法)",
      check);
  AddPositional(checkCmd, "FILE", &check->file, "要检查的固件包文件");

  auto info = std::make_shared<PackageFileOptions>();
  CLI::App* infoCmd = AddJsonCommand(
      package, "info",
      "显示固件包 FILE 的文件头字段、每个条目 (序号、名称、名称和数据偏移、数据大小)、\n"
      "固件数据的压缩大小和容器声明的解压大小，以及签名。固件包无效时也尽量显示。\n"
      "退出码: 0 已显示 (结果见输出中的检查结论)；1 文件太短；2 文件无法读取或用法错误。",
      RunPackageInfo, exitCode, kJsonHelp, info);
  AddPositional(infoCmd, "FILE", &info->file, "要查看的固件包文件");

  auto unpack = std::make_shared<PackageUnpackOptions>();
  CLI::App* unpackCmd = AddJsonCommand(
      package, "unpack",
      "检查固件包 FILE，把 [CORE.BIN] 条目中的固件解压后写入 -o 给出的文件。\n"
      "容器声明的解压大小超过 " + unpackLimit + "，或超过输入按 DEFLATE 最大压缩比 (" + ratio +
          ") 所能解出的大小时拒绝。\n"
          "退出码: 0 成功；1 固件包被拒绝或解压失败；2 文件读写错误、超出限制或用法错误。",
      RunPackageUnpack, exitCode,
      std::string(kJsonHelp) + "；键 result 为解压结果 (解压大小或负的错误码)", unpack);
  AddPositional(unpackCmd, "FILE", &unpack->file, "固件包文件");
  // Required, so there is no default output name derived from the input. The same holds for the
  // other -o options of `package` and `czip`.
  unpackCmd->add_option("-o,--output", unpack->output, "解压出的固件写入的文件")
      ->required()
      ->type_name("FILE");

  auto pack = std::make_shared<PackagePackOptions>();
  CLI::App* packCmd = AddJsonCommand(
      package, "pack",
      "用固件文件生成固件包: 固件经压缩 (CZip) 后作为 [CORE.BIN] 条目，\n"
      "其他 --entry 条目按原样存放。固件包不能超过 " + std::to_string(kPackageMaxSize) +
          " 字节；每个输入文件不能超过 " + inputLimit + "。\n"
          "退出码: 0 成功；1 固件包过大；2 文件读写错误或用法错误。",
      RunPackagePack, exitCode, kJsonHelp, pack);
  packCmd->add_option("--core", pack->core, "固件映像文件")->required()->type_name("FILE");
  // The type name only documents the form NAME=FILE in the help; no validator is attached here,
  // unlike for the [K=]MS options of `card serve`.
  packCmd->add_option("--entry", pack->entries, "附加条目: 名称 NAME，内容取自文件 FILE；可重复")
      ->type_name("NAME=FILE");
  packCmd->add_option("-o,--output", pack->output, "要写出的固件包 (.ekf)")->required()->type_name("FILE");

  auto keygen = std::make_shared<KeygenOptions>();
  CLI::App* keygenCmd = AddJsonCommand(
      package, "keygen",
      "生成签名用的 ECDSA P-256 密钥对: 私钥写入 FILE (PEM \"PRIVATE KEY\", 只有所有者可读),\n"
      "公钥写入 FILE 旁的 NAME.pub.pem (PEM \"PUBLIC KEY\")。已有的文件不会被覆盖。\n"
      "退出码: 0 成功；2 文件已存在、无法写入或用法错误。",
      RunKeygen, exitCode, kJsonHelp, keygen);
  // The positional names the private key file. The public key's name is not an option of its own:
  // the help text says it is placed beside this file.
  AddPositional(keygenCmd, "FILE", &keygen->output, "私钥文件 (NAME.pem)");

  auto sign = std::make_shared<SignOptions>();
  CLI::App* signCmd = AddJsonCommand(
      package, "sign",
      "用私钥为固件包 PACKAGE 签名, 签名写入 PACKAGE.sig (固件包本身不变)。\n"
      "退出码: 0 成功；1 固件包被拒绝；2 文件读写错误、私钥不可用或用法错误。",
      RunSign, exitCode, kJsonHelp, sign);
  signCmd->add_option("--key", sign->key, "私钥文件 (PEM \"PRIVATE KEY\")")->required()->type_name("FILE");
  AddPositional(signCmd, "PACKAGE", &sign->package, "固件包 (.ekf)");
  signCmd->add_option("--comment", sign->comment, "说明, 例如发布名称 (一行, 最多 200 字节)")
      ->type_name("COMMENT");

  auto verify = std::make_shared<SignatureCheckOptions>();
  CLI::App* verifyCmd = AddJsonCommand(
      package, "verify",
      "检查固件包 PACKAGE 的签名 PACKAGE.sig: 用 --key 指定的公钥, 没有 --key 时用受信任密钥目录\n"
      "(升级时用的同一组; 环境变量 TALVOX_TRUSTED_KEYS 可再加别的目录)。\n"
      "退出码: 0 由受信任的密钥签名且与固件包相符；1 没有签名、密钥不受信任、不符、签名文件损坏\n"
      "或没有可用的公钥；2 文件读写错误或用法错误。",
      RunSignatureCheck, exitCode, kJsonHelp, verify);
  AddPositional(verifyCmd, "PACKAGE", &verify->package, "固件包 (.ekf)");
  // Not required, unlike the key of `sign`: having no --key is a valid call, for which the help
  // promises the trusted key directories instead.
  verifyCmd->add_option("--key", verify->keys, "受信任的公钥文件 (PEM \"PUBLIC KEY\"); 可重复")
      ->type_name("FILE");

  // After the subcommands: a subcommand takes its parent's footer as it is
  // when it is added, and each of these names its own exit codes.
  package->footer("固件包是 " + sizes + " 字节的 .ekf 文件；固件数据是其中名为 [CORE.BIN] 的条目 (CZip 容器)。\n"
                  "每个子命令的退出码见其 --help。");

  CLI::App* czip = app.add_subcommand(
      "czip", "CZip 容器 (\"CZip\" \"1.00\" 文件头 + DEFLATE 数据 + CRC) 的压缩和解压");
  czip->require_subcommand(1);

  // Packing and unpacking share the type CZipOptions. `czip unpack` registers no --level, so there
  // the field keeps whatever the struct starts with.
  auto czipPack = std::make_shared<CZipOptions>();
  CLI::App* czipPackCmd = AddJsonCommand(
      czip, "pack",
      "把文件 IN 压缩为 CZip 容器写入 -o 给出的文件 (输入不能超过 " + inputLimit + ")。\n"
      "退出码: 0 成功；1 压缩结果无法正确解压；2 用法错误、文件读写错误或超出限制。",
      RunCZipPack, exitCode, kJsonHelp, czipPack);
  AddPositional(czipPackCmd, "IN", &czipPack->input, "要压缩的文件");
  czipPackCmd->add_option("-o,--output", czipPack->output, "写出的容器文件")->required()->type_name("FILE");
  // capture_default_str copies the value the field holds at this moment into the help. The default
  // therefore belongs in the struct, and setting it after this call would leave the help showing
  // the old one. This goes for the other options that use it as well.
  czipPackCmd->add_option("--level", czipPack->level, "压缩级别 0 (不压缩) 到 9 (最高)")
      ->type_name("N")
      ->capture_default_str();

  auto czipUnpack = std::make_shared<CZipOptions>();
  CLI::App* czipUnpackCmd = AddJsonCommand(
      czip, "unpack",
      "把 CZip 容器 IN 解压后写入 -o 给出的文件。输入不能超过 " + inputLimit + "；容器声明的解压大小超过 " +
          unpackLimit + "，\n或超过输入按 DEFLATE 最大压缩比 (" + ratio +
          ") 所能解出的大小时，不解压并报错。\n"
          "退出码: 0 成功；1 无法解压；2 用法错误、文件读写错误或超出限制。",
      RunCZipUnpack, exitCode,
      std::string(kJsonHelp) + "；键 result 为解压结果 (解压大小或负的错误码)", czipUnpack);
  AddPositional(czipUnpackCmd, "IN", &czipUnpack->input, "CZip 容器文件");
  czipUnpackCmd->add_option("-o,--output", czipUnpack->output, "解压结果写入的文件")
      ->required()
      ->type_name("FILE");
}

// ---- the options of the commands that look at cards ---------------------------

constexpr const char* kCardOptionHelp =
    "由 `talvox card serve` 提供的虚拟声卡 (可重复): Linux 上为套接字路径, Windows 上为 "
    "\\\\.\\pipe\\NAME 命名管道; 环境变量 TALVOX_VIRTUAL_CARDS 可再给出一个列表 "
    "(Linux 以 ':' 分隔, Windows 以 ';' 分隔)";

// --card and --sim.
void AddDeviceOptions(CLI::App* command, DeviceOptions* options) {
  // The base set for commands that look at cards. `list` takes it as it is, while the job commands
  // get it through AddJobOptions.
  command->add_option("--card", options->cards, kCardOptionHelp)->type_name("PATH");
  command->add_flag("--sim", options->sim, "加入一块本进程内的虚拟声卡");
}

// -v: the report trace (JobLayer).
void AddVerboseOption(CLI::App* command, DeviceOptions* options, const std::string& note = "") {
  // The note is appended to the help text and changes nothing in how the flag is parsed.
  command->add_flag("-v,--verbose", options->verbose,
                    "在 stderr 上逐个记录与声卡交换的 HID 报告 (时间、方向、报告 ID、长度、字节)" + note);
}

// What the commands that run a job on a card add: --port, the --sim
// options and the report trace.
void AddJobOptions(CLI::App* command, DeviceOptions* options) {
  AddDeviceOptions(command, options);
  // Here --port selects among cards that are present. The same name means something else in `card
  // serve`, where it labels the simulated card, and in `history`, where it filters records.
  command->add_option("--port", options->ports,
                      "只用插在这个 USB 端口上的声卡 (可重复; `talvox list` 显示端口, "
                      "例如 Linux 上的 1-2.3)")
      ->type_name("PORT");
  command->add_option("--uid", options->uids,
                      "只用芯片唯一ID为此值的声卡 (可重复; 16 位十六进制, `talvox list` 显示; "
                      "只有 BootROM 模式的声卡能读出 UID)")
      ->type_name("UID");
  // No default is captured because it depends on whether the program carries a Flashloader; the
  // help explains the rule in words instead.
  command->add_option("--sim-mode", options->simMode,
                      "--sim 声卡的初始模式: rom、flashloader 或 running "
                      "(默认: 本程序带 Flashloader 时为 rom, 否则为 flashloader)")
      ->type_name("MODE");
  command->add_option("--sim-flash", options->simFlash,
                      "把 --sim 声卡的整个 Flash 保存在 FILE 中 (开始前读入, 结束后写出)")
      ->type_name("FILE");
  command->add_flag("--sim-emulate", options->simEmulate,
                    "--sim 声卡在仿真的 Cortex-M7 上运行本程序下载的 Flashloader (而不是内置模型)");
  // The note is chosen by the command's name, so renaming `update` without changing this line
  // would silently drop it. `backup` also has an --all, but there it means the whole Flash, and
  // the note must not appear.
  AddVerboseOption(command, options, command->get_name() == "update" ? "; 不能与 --all 或 --watch 同用" : "");
}

// These three commands set their callbacks themselves instead of going through AddJsonCommand.
// Each callback holds the shared_ptr, which keeps pointers such as &list->devices valid after this
// function returns.
void AddDeviceCommands(CLI::App& app, int* exitCode) {
  auto list = std::make_shared<ListOptions>();
  CLI::App* listCmd = app.add_subcommand(
      "list", "列出本工具能看到的所有 HID 接口和运行中的 USB 设备, "
              "及其标识; TALVOX 声卡另显示其模式 (BootROM 或 Flashloader)。退出码: 0; 2 用法错误");
  AddDeviceOptions(listCmd, &list->devices);
  AddVerboseOption(listCmd, &list->devices);
  listCmd->add_flag("--json", list->json, "输出一个 JSON 对象");
  listCmd->callback([list, exitCode] { *exitCode = RunList(*list); });

  // Reuses ListOptions but offers just --card and --json. The struct's other fields, such as those
  // behind --sim and -v, cannot be set from this command line and stay at their initial values.
  auto detect = std::make_shared<ListOptions>();
  CLI::App* detectCmd = app.add_subcommand(
      "detect", "检测: 在整个 USB 树中寻找运行固件的 TALVOX 声卡 (及运行中的虚拟声卡), "
                "向每一块发出切换到 BootROM 模式的指令并报告数量。退出码: 0; 2 用法错误");
  detectCmd->add_option("--card", detect->devices.cards, kCardOptionHelp)->type_name("PATH");
  detectCmd->add_flag("--json", detect->json, "输出 {\"count\": N}");
  detectCmd->callback([detect, exitCode] { *exitCode = RunDetect(*detect); });

  auto update = std::make_shared<UpdateOptions>();
  CLI::App* updateCmd = app.add_subcommand(
      "update", "用固件包升级声卡: 检测模式, 下载 Flashloader, 逐扇区写入并校验, "
                "烧写启动熔丝, 重启; 最后一行总结写入、未变而跳过和校验的扇区、字节数、用时和速率。\n"
                "退出码: 0 成功; 1 失败 (--all/--watch: 有一块失败或一块也没有升级); "
                "2 用法或文件错误, 或有多块声卡而没有指定用哪一块");
  // `update` names its package here and takes the options for choosing a card from AddJobOptions;
  // the flags that follow are for runs over several cards.
  AddPositional(updateCmd, "PACKAGE", &update->package, "固件包 (.ekf)");
  AddJobOptions(updateCmd, &update->devices);
  // A shortcut into the same struct, not a copy. It is needed just during registration, and what
  // the parser stores through it is what RunUpdateCommand reads.
  FactoryOptions* factory = &update->factory;
  // No excludes() or needs() ties --all, --watch and --detect together here. The parser hands on
  // whatever combination was typed, and the rules between them appear as help text alone.
  updateCmd->add_flag("--all", factory->all,
                      "同时升级所有在场的声卡 (每块一个任务, 按 USB 端口跟踪); --port 限定端口");
  updateCmd->add_flag("--watch", factory->watch,
                      "等待声卡插入, 每块到达即升级; 同一块声卡须拔出再插入才会再次升级; "
                      "Ctrl+C 等进行中的任务完成后停止, 再按一次显示仍在进行的端口");
  updateCmd->add_flag("--detect", factory->detect,
                      "与 --all 同用: 先\"检测\", 让运行固件的声卡切换到 BootROM 模式再一起升级");
  // The fallback depends on the environment of the run, so it is described in words rather than
  // captured. `history --log` describes the same fallback; a change to one text calls for a change
  // to the other, or the two commands seem to use different files.
  updateCmd->add_option("--log", factory->logPath,
                        "--all/--watch 的结果记录文件 (每个任务一行 JSON; 默认: 环境变量 "
                        "TALVOX_RESULT_LOG, 或用户状态目录中的 talvox/results.jsonl)")
      ->type_name("FILE");
  updateCmd->add_option("--station", factory->station, "记录中的工位名 (默认: 主机名)")->type_name("NAME");
  AddAllowUnsignedOption(updateCmd, &update->allowUnsigned);
  // Unlike the commands that print a single object, this one promises a stream with one object per
  // line, so the flag has its own help text. A script finds the outcome in the last line.
  updateCmd->add_flag("--json", update->json,
                      "每个事件 (日志行、进度) 输出一行 JSON 对象, 最后一个带 \"result\"");
  updateCmd->callback([update, exitCode] { *exitCode = RunUpdateCommand(*update); });
}

// ---- backup, verify, restore --------------------------------------------------

void AddServiceCommand(CLI::App* command, ServiceOptions* options, const std::string& jsonHelp) {
  // Adds what `backup`, `verify` and `restore` have in common. The positional and the callback
  // stay with the caller, because the file's meaning and the function to run differ. The pointer
  // is not owned here; the caller's callback keeps the struct alive.
  AddJobOptions(command, &options->devices);
  // The field is phrased in the negative: left false, the card is restarted at the end.
  command->add_flag("--no-restart", options->noRestart, "结束后不重启声卡 (留在Flashloader模式)");
  command->add_flag("--json", options->json, jsonHelp);
}

// One struct type serves three commands, and `file` changes its role with them: the output of
// `backup`, the package that `verify` compares with, the image that `restore` writes. Check all
// three before giving the field a new meaning.
void AddServiceCommands(CLI::App& app, int* exitCode) {
  auto backup = std::make_shared<ServiceOptions>();
  CLI::App* backupCmd = app.add_subcommand(
      "backup",
      "把声卡的Flash备份到文件 OUT: 像升级一样进入Flashloader模式, 读出Flash, 重启。\n"
      "默认只读启动头所说正在使用的部分 (没有有效的启动头时读整个Flash)。\n"
      "输出先写入临时文件再改名, 失败时不留下不完整的文件。\n"
      "退出码: 0 成功; 1 失败; 2 用法或文件错误");
  AddPositional(backupCmd, "OUT", &backup->file, "备份写入的文件");
  // Registered for `backup` alone. Without it, the help promises just the part in use according to
  // the boot header, or the whole Flash when there is no valid header.
  backupCmd->add_flag("--all", backup->all, "读出整个Flash");
  AddServiceCommand(backupCmd, backup.get(),
                    "每个事件输出一行 JSON 对象, 最后一个带 \"result\"、\"bytes\"、\"crc32\"");
  backupCmd->callback([backup, exitCode] { *exitCode = RunBackup(*backup); });

  auto verify = std::make_shared<ServiceOptions>();
  CLI::App* verifyCmd = app.add_subcommand(
      "verify",
      "校验声卡的Flash是否就是固件包 PACKAGE 升级后的内容: 读回映像覆盖的扇区并比较,\n"
      "不擦除、不写入、不烧写熔丝; 然后重启。\n"
      "退出码: 0 一致; 1 不一致或失败; 2 用法或文件错误");
  AddPositional(verifyCmd, "PACKAGE", &verify->file, "固件包 (.ekf)");
  // `verify` takes a package and so has this flag; `restore` takes a raw image and has --force
  // instead, which is about a missing boot header and not about signatures.
  AddAllowUnsignedOption(verifyCmd, &verify->allowUnsigned);
  AddServiceCommand(verifyCmd, verify.get(),
                    "每个事件输出一行 JSON 对象, 最后一个带 \"result\"、\"match\"、"
                    "\"first_difference\" (第一个不同的Flash地址或 null)");
  // Runs RunFlashVerify, which reads a card. The command of the same name under `package` runs
  // RunSignatureCheck and needs no card.
  verifyCmd->callback([verify, exitCode] { *exitCode = RunFlashVerify(*verify); });

  auto restore = std::make_shared<ServiceOptions>();
  CLI::App* restoreCmd = app.add_subcommand(
      "restore",
      "把Flash映像 IMAGE (例如 backup 的输出) 写回声卡: 与升级相同的扇区步骤\n"
      "(先擦除扇区 0, 最后写扇区 0, 每个扇区读回校验, 最多 4 次), 不烧写熔丝; 然后重启。\n"
      "映像必须是整数个 " + std::to_string(kSectorSize) + " 字节的扇区, 且不大于Flash; 开头没有有效启动头的映像只在 --force 时写入。\n"
      "退出码: 0 成功; 1 失败、映像没有启动头或大于Flash; 2 用法或文件错误");
  AddPositional(restoreCmd, "IMAGE", &restore->file, "Flash映像文件");
  restoreCmd->add_flag("--force", restore->force, "映像开头没有有效的启动头时也写入 (写入后声卡无法从Flash启动)");
  AddServiceCommand(restoreCmd, restore.get(), "每个事件输出一行 JSON 对象, 最后一个带 \"result\"");
  restoreCmd->callback([restore, exitCode] { *exitCode = RunRestore(*restore); });
}

// ---- card serve, card inspect ---------------------------------------------------

void AddCardCommands(CLI::App& app, int* exitCode) {
  CLI::App* card = app.add_subcommand("card", "虚拟 TALVOX 声卡: 无需硬件即可试用和测试本工具");
  card->require_subcommand(1);

  auto serve = std::make_shared<ServeOptions>();
  // Points at the part of ServeOptions that describes a single card. The addresses, the number of
  // cards and the per-card delays lie outside it, in serve->where and serve->perCard.
  CardOptions* options = &serve->card;
  CLI::App* serveCmd = card->add_subcommand(
      "serve", "在 Unix 套接字 (Linux) 或命名管道 (Windows) 上模拟一块声卡, "
               "直到 SIGINT/SIGTERM 或 Ctrl+C/Ctrl+Break "
               "(协议见 docs/virtual-card.md; 故障: no-answer@N|COMMAND[#n], short@…, wrong-id@…, "
               "hab-closed[@…], wrong-ack[@WRITE_FILE|SKIP_DCD_HEADER], bad-sector@ADDR[:K], "
               "stuck-bits@ADDR, no-flashloader, unplug@…)。\n"
               "退出码: 0 正常停止; 2 用法错误或无法监听、读写状态文件");
  // None of the three addresses is required by the parser; the help marks the platform each one
  // belongs to.
  serveCmd->add_option("--socket", serve->where.socketPath, "监听的套接字路径 (Linux)")->type_name("PATH");
  serveCmd->add_option("--pipe", serve->where.pipePath, "监听的命名管道, 如 \\\\.\\pipe\\talvox-card (Windows)")
      ->type_name("PATH");
  serveCmd->add_option("--usbredir", serve->where.usbredirPath,
                       "作为真实 USB 设备, 在此 Unix 套接字上等待 QEMU 的 usb-redir 设备连接 (Linux)")
      ->type_name("PATH");
  serveCmd->add_option("--mode", options->mode,
                       "初始模式: auto (按 Flash 和熔丝上电启动)、running、rom、flashloader")
      ->type_name("MODE")
      ->capture_default_str();
  serveCmd->add_option("--flash-id", options->flashId, "Flash ID: 低字节为厂商代码, 高字节为容量代码")
      ->type_name("ID")
      ->capture_default_str();
  // Optional here, since without a file the card simply starts new. `card inspect` has an option
  // of the same name that is required, because it has nothing to show without one.
  serveCmd->add_option("--state", options->stateFile,
                       "声卡的状态文件: 开始时读入 (没有时是一块新卡), 停止时写回 Flash、状态寄存器和熔丝")
      ->type_name("FILE");
  serveCmd->add_option("--timing", options->timing, "时间模型: off、hs (高速 USB)、fs (全速 USB)")
      ->type_name("MODEL")
      ->capture_default_str();
  // The suffix rule from the help, with numbers: --count 3 with --socket /tmp/c stands for
  // /tmp/c-1, /tmp/c-2 and /tmp/c-3, and a --state file is numbered the same way. The upper limit
  // in the text comes from kMaxServedCards.
  serveCmd->add_option("--count", serve->perCard.count,
                       "在一个进程中模拟 N 块声卡 (最多 " + std::to_string(kMaxServedCards) +
                           " 块), 各有自己的套接字 (管道)、端口和状态文件: 地址、--port 和 --state 后加 -1 … -N")
      ->type_name("N")
      ->capture_default_str();
  // By the help, no-flashloader applies to each simulated card, and 2=no-flashloader to the second
  // one alone. No check is attached here, so a misspelt fault is not caught by the parser.
  serveCmd->add_option("--fault", options->faults, "按需注入故障 (可重复); K=故障 只用于第 K 块声卡")
      ->type_name("[K=]FAULT");
  // "[K=]MS": the parser refuses anything else, naming the value, as it
  // does for any number.
  const CLI::Validator perCardMs(PerCardMsProblem, "[K=]MS");
  const std::string longest = std::to_string(kMaxCardDelayMs);
  // The validator is copied into the option, so the local perCardMs may go out of scope. What it
  // objects to comes back as "--reenumerate-ms: ...", which the last pattern of ParseErrorText
  // turns into Chinese. The default of 300 is typed into the help by hand and has to be changed
  // along with the real one.
  serveCmd->add_option("--reenumerate-ms", serve->perCard.reenumerateMs,
                       "跳转、重启或模式切换后离开总线的时间 (毫秒, 默认 300, 最多 " + longest +
                           "); K=毫秒 只用于第 K 块声卡")
      ->type_name("[K=]MS")
      ->check(perCardMs);
  serveCmd->add_option("--replug-ms", serve->perCard.replugMs,
                       "被拔出 (unplug 故障) 的声卡过这么多毫秒后重新插上 (最多 " + longest +
                           "); K=毫秒 只用于第 K 块声卡")
      ->type_name("[K=]MS")
      ->check(perCardMs);
  serveCmd->add_option("--running-identity", options->runningIdentity,
                       "运行固件的 USB 标识: a (0x20B1:0x0008:0x06C5)、b "
                       "(0x152A:0x85DD:0x06F2) 或 VID:PID:RELEASE")
      ->type_name("ID")
      ->capture_default_str();
  serveCmd->add_option("--product-id", options->productId, "BootROM 和 Flashloader 的 HID 产品 ID")
      ->type_name("PID")
      ->capture_default_str();
  // As with --reenumerate-ms, the default in the help is written out and not captured from the
  // struct.
  serveCmd->add_option("--status", options->statusRegisters,
                       "新声卡的 Flash 状态寄存器 (默认 0x00,0x02,0x60)")
      ->type_name("SR1[,SR2[,SR3]]");
  serveCmd->add_flag("--wren-required", options->writeEnableRequired,
                     "Flash 不接受没有写使能的状态寄存器写入, 写保护因此无法解除");
  serveCmd->add_flag("--emulate-flashloader", options->emulateFlashloader,
                     "跳转后在仿真的 Cortex-M7 上逐条指令运行下载到 RAM 的 Flashloader, "
                     "而不是内置的 Flashloader 模型");
  // IsMember refuses a value outside kRomStates while parsing, before the callback runs. A new
  // state has to go into that list as well as into the help text, which spells the names out
  // separately.
  serveCmd->add_option("--rom-state", options->romState,
                       "仿真时 BootROM 跳转前留下的芯片状态: serial-download、after-flash-boot、"
                       "watchdog-running、watchdogs-locked 或 after-firmware-switch (运行固件切换到 BootROM 后, Flash 留在连续读、QPI 或 4 字节地址模式)")
      ->type_name("STATE")
      ->check(CLI::IsMember(kRomStates))
      ->capture_default_str();
  serveCmd->add_option("--name", options->name, "日志中的名称")->type_name("NAME")->capture_default_str();
  // Gives the simulated card a port name to report and selects nothing. A name set here is what
  // --port of the job commands can then be matched against.
  serveCmd->add_option("--port", options->port,
                       "声卡所在的 USB 端口名, 随每个标识发出 (默认: --socket 或 --pipe 的路径)")
      ->type_name("PORT");
  // Bound to serve->verbose and not added through AddVerboseOption, because it logs the simulated
  // card's side: commands received and bus changes, not the reports a job exchanges.
  serveCmd->add_flag("-v,--verbose", serve->verbose, "在 stderr 上记录每条命令和总线变化");
  serveCmd->callback([serve, exitCode] { *exitCode = RunCardServe(*serve); });

  // Embeds the same card options as `serve` but exposes just the state file and the Flash ID. The
  // others keep their initial values and cannot be given here.
  auto inspect = std::make_shared<InspectOptions>();
  CLI::App* inspectCmd = AddJsonCommand(
      card, "inspect",
      "显示声卡状态文件中的内容 (Flash ID 和容量、使用中的扇区、状态寄存器、已烧写的熔丝、"
      "能否从 Flash 启动); 可导出其 Flash。状态文件只读, 不会被改动。\n"
      "退出码: 0 成功; 2 用法错误或文件无法读写",
      RunCardInspect, exitCode, "输出一个 JSON 对象", inspect);
  inspectCmd->add_option("--state", inspect->card.stateFile, "要读取的声卡状态文件 (card serve --state 写出的)")
      ->required()
      ->type_name("FILE");
  // A fallback and not an override: by the help it matters when the state file holds no Flash,
  // since the ID then decides the capacity.
  inspectCmd->add_option("--flash-id", inspect->card.flashId,
                         "状态文件中没有 Flash 时所设的 Flash ID (决定容量)")
      ->type_name("ID")
      ->capture_default_str();
  inspectCmd->add_option("--export-flash", inspect->exportPath, "把整个 Flash (容量大小) 写到此文件")
      ->type_name("FILE");
}

// ---- history --------------------------------------------------------------------

void AddHistoryCommand(CLI::App& app, int* exitCode) {
  auto history = std::make_shared<HistoryOptions>();
  // The parent is the application itself, so `history` sits at the top level although it uses the
  // helper that otherwise serves the command groups.
  CLI::App* historyCmd = AddJsonCommand(
      &app, "history",
      "汇总 update --all/--watch 的结果记录: 每个端口的通过和失败 (按失败类别), 以及每次失败。\n"
      "退出码: 0 成功; 2 用法错误或记录无法读取",
      RunHistory, exitCode, "输出一个 JSON 对象", history);
  historyCmd->add_option("--log", history->logPath,
                         "结果记录文件 (默认: 环境变量 TALVOX_RESULT_LOG, 或用户状态目录中的 "
                         "talvox/results.jsonl)")
      ->type_name("FILE");
  // An absolute time is read as UTC because the records carry UTC; the operator's screen shows
  // local time, so a time copied from there has to be converted first. A span such as 8h avoids
  // the question.
  historyCmd->add_option("--since", history->since,
                         "只看此时间 (UTC, 如 2026-12-16T06:00) 之后的记录, 或最近 N 分钟/小时/天 (如 8h)")
      ->type_name("TIME");
  historyCmd->add_option("--port", history->ports, "只看这个端口 (可重复)")->type_name("PORT");
  historyCmd->add_option("--result", history->result,
                         "只看 passed (通过)、failed (失败)、transient (暂时)、card (声卡故障)、"
                         "package (固件包不适用) 或某个结果码")
      ->type_name("RESULT");
}

}  // namespace

// The order of these calls is the order in which the groups are listed in the help and on the
// manual page, which walks the same tree. *exitCode is written when a command's callback runs;
// after a parser error or --help it still holds what the caller put there, so the caller has to
// initialise it and keep it alive through the parse.
void RegisterCommands(CLI::App& app, int* exitCode) {
  AddPackageCommands(app, exitCode);
  AddDeviceCommands(app, exitCode);
  AddServiceCommands(app, exitCode);
  AddCardCommands(app, exitCode);
  AddHistoryCommand(app, exitCode);
}

}  // namespace talvox::cli
