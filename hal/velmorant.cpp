// The HAL component `velmorant`: `count` modules on the embedding API, each a function to add to
// a HAL thread and pins for both areas of its process image. The modules' receive thread runs in
// rtapi_app beside the HAL threads; a function only hands over what waits in its inboxes.

#include <hal.h>
#include <rtapi.h>
#include <rtapi_app.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "embed/EmbeddedModules.h"
#include "net/Endpoint.h"

// The component's licence is the kernel host's: both run the same core in a host whose services
// come with a GPL licence.
MODULE_AUTHOR("Velmorant Interface contributors");
MODULE_DESCRIPTION("Velmorant Interface: set-point modules in HAL threads");
MODULE_LICENSE("Dual MIT/GPL");

// loadrt parameters; the names are those of the kernel host where it has the same setting.
extern "C" {
int count = 1;
RTAPI_MP_INT(count, "instances, 1 to 8, on consecutive ports from port");
int port = 48898;
RTAPI_MP_INT(port, "UDP port of instance 0");
char* bind_address = const_cast<char*>("127.0.0.1");
RTAPI_MP_STRING(bind_address, "address the ports bind to: IPv4, IPv6, or :: for both");
char* allow_from = const_cast<char*>("");
RTAPI_MP_STRING(allow_from, "senders delivered, comma-separated addresses or names; empty = all");
int cycle_us = 1000;
RTAPI_MP_INT(cycle_us, "period of the thread the functions run in [us], 10 to 1000000");
char* status_to = const_cast<char*>("");
RTAPI_MP_STRING(status_to, "HOST:PORT (IPv4) the status byte goes to; empty = none");
int status_repeat_ms = -1;
RTAPI_MP_INT(status_repeat_ms, "status repeat interval [ms]; 0 = on change only, -1 = none");
char* message_to = const_cast<char*>("");
RTAPI_MP_STRING(message_to, "HOST:PORT (IPv4) the text messages go to; empty = none");
int trace_level = 0;
RTAPI_MP_INT(trace_level, "the modules' trace level, 0 to 4; lines go to the rtapi log");
int receive_priority = 0;
RTAPI_MP_INT(receive_priority, "SCHED_FIFO priority of the receive thread; 0 = normal");
int msg_level = -1;
RTAPI_MP_INT(msg_level, "rtapi_app's message level from here on, 0 to 5; -1 = left as it is");
}

namespace {

using velmorant::kAxisCount;
using velmorant::ModuleInputs;
using velmorant::ModuleOutputs;
using velmorant::StreamDiagnostics;
using velmorant::embed::CEmbeddedModules;
using velmorant::embed::LinkCounters;

constexpr char kName[] = "velmorant";
// 50 axes of four pins each fill the HAL's shared memory fast: 8 instances are what it holds
// with room for the rest of a machine.
constexpr int kMaxInstances = 8;

// What a counter pin shows, from the outputs, the stream diagnostics or the link of its instance.
struct Sources {
  const ModuleOutputs& out;
  const StreamDiagnostics& stream;
  const LinkCounters& link;
};

struct U32Pin {
  const char* name;
  uint32_t (*read)(const Sources&);
};

struct S32Pin {
  const char* name;
  int32_t (*read)(const Sources&);
};

// The link's counters are 64 bits; a u32 pin wraps as the outputs' own counters do.
constexpr U32Pin kU32Pins[] = {
    {"starved", [](const Sources& s) -> uint32_t { return s.out.starvationCount.Get(); }},
    {"held", [](const Sources& s) -> uint32_t { return s.out.heldFrameCount.Get(); }},
    {"skipped", [](const Sources& s) -> uint32_t { return s.out.skippedFrameCount.Get(); }},
    {"resets", [](const Sources& s) -> uint32_t { return s.out.queueResetCount.Get(); }},
    {"messages-sent", [](const Sources& s) -> uint32_t { return s.out.messagesSent.Get(); }},
    {"message-send-failures",
     [](const Sources& s) -> uint32_t { return s.out.messageSendFailures.Get(); }},
    {"frames-applied", [](const Sources& s) -> uint32_t { return s.stream.framesApplied; }},
    {"frames-lost", [](const Sources& s) -> uint32_t { return s.stream.framesLost; }},
    {"messages-lost", [](const Sources& s) -> uint32_t { return s.stream.messagesLost; }},
    {"stale-messages-dropped",
     [](const Sources& s) -> uint32_t { return s.stream.staleMessagesDropped; }},
    {"gap-frames-filled", [](const Sources& s) -> uint32_t { return s.stream.gapFramesFilled; }},
    {"frames-dropped-at-bound",
     [](const Sources& s) -> uint32_t { return s.stream.framesDroppedAtBound; }},
    {"frames-dropped-as-backlog",
     [](const Sources& s) -> uint32_t { return s.stream.framesDroppedAsBacklog; }},
    {"restarts", [](const Sources& s) -> uint32_t { return s.stream.restarts; }},
    {"frames-dropped-at-restart",
     [](const Sources& s) -> uint32_t { return s.stream.framesDroppedAtRestart; }},
    {"datagrams-received",
     [](const Sources& s) -> uint32_t { return static_cast<uint32_t>(s.link.received); }},
    {"datagrams-refused",
     [](const Sources& s) -> uint32_t { return static_cast<uint32_t>(s.link.refused); }},
    {"datagrams-truncated",
     [](const Sources& s) -> uint32_t { return static_cast<uint32_t>(s.link.truncated); }},
    {"datagrams-dropped",
     [](const Sources& s) -> uint32_t { return static_cast<uint32_t>(s.link.receiveBufferDrops); }},
};

constexpr S32Pin kS32Pins[] = {
    {"current-sequence", [](const Sources& s) -> int32_t { return s.out.currentSequence.Get(); }},
    {"sequence-step", [](const Sources& s) -> int32_t { return s.out.sequenceStep.Get(); }},
    {"queued-frames", [](const Sources& s) -> int32_t { return s.out.queuedFrames.Get(); }},
    {"queue-before-insert",
     [](const Sources& s) -> int32_t { return s.out.queueLengthBeforeInsert.Get(); }},
    {"queue-after-insert",
     [](const Sources& s) -> int32_t { return s.out.queueLengthAfterInsert.Get(); }},
    {"frames-behind", [](const Sources& s) -> int32_t { return s.stream.framesBehind; }},
};

constexpr size_t kU32PinCount = sizeof(kU32Pins) / sizeof(kU32Pins[0]);
constexpr size_t kS32PinCount = sizeof(kS32Pins) / sizeof(kS32Pins[0]);

struct AxisPins {
  hal_float_t* posCmd;
  hal_float_t* velCmd;
  hal_float_t* accCmd;
  hal_float_t* posFb;
};

// In HAL memory, as HAL wants pin pointers to be.
struct InstancePins {
  hal_bit_t* bypass;
  hal_bit_t* usePosFb;
  hal_u32_t* status;
  hal_bit_t* periodMismatch;
  hal_u32_t* u32[kU32PinCount];
  hal_s32_t* s32[kS32PinCount];
  AxisPins axes[kAxisCount];
};

struct Instance {
  int index = 0;
  InstancePins* pins = nullptr;
  // The cycles' clock: the first call's time, then one thread period per call, so that the
  // modules see the thread's schedule without its jitter.
  int64_t firstNs = 0;
  int64_t calls = 0;
  // Set before hal_exit: a call that still finds the function skips the modules.
  std::atomic<bool> stopping{false};
  std::atomic<int> busy{0};
  std::atomic<long> lastPeriodNs{0};
};

int componentId = -1;
CEmbeddedModules modules;
Instance instances[kMaxInstances];
FILE* logSink = nullptr;

// The log's writer thread writes "[level] text\n" lines into logSink; each goes to the rtapi log
// at its level. One writer thread, so one line buffer.
char pendingLine[512];
size_t pendingLength = 0;

void EmitLine(const char* line) {
  struct Level {
    const char* prefix;
    msg_level_t level;
  };
  static const Level kLevels[] = {{"[error] ", RTAPI_MSG_ERR},
                                  {"[warning] ", RTAPI_MSG_WARN},
                                  {"[info] ", RTAPI_MSG_INFO},
                                  {"[detail] ", RTAPI_MSG_DBG}};
  for (const Level& l : kLevels) {
    const size_t length = std::strlen(l.prefix);
    if (std::strncmp(line, l.prefix, length) == 0) {
      rtapi_print_msg(l.level, "%s: %s\n", kName, line + length);
      return;
    }
  }
  rtapi_print_msg(RTAPI_MSG_INFO, "%s: %s\n", kName, line);
}

ssize_t WriteLog(void*, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      pendingLine[pendingLength] = '\0';
      EmitLine(pendingLine);
      pendingLength = 0;
    } else if (pendingLength + 1 < sizeof(pendingLine)) {
      pendingLine[pendingLength++] = data[i];
    }
  }
  return static_cast<ssize_t>(size);
}

// HAL has no byte pin: a status above 255 is sent as 255, the nearest value the module takes.
uint8_t StatusByte(hal_u32_t value) { return value > 255 ? 255 : static_cast<uint8_t>(value); }

// Real-time safe: no allocation, no lock, no system call but the modules' sends, and one log
// line, through rtapi's own lock-free queue, the first time the period is wrong.
void Update(void* arg, long periodNs) {
  Instance& self = *static_cast<Instance*>(arg);
  self.busy.fetch_add(1);
  self.lastPeriodNs.store(periodNs, std::memory_order_relaxed);
  InstancePins& pins = *self.pins;
  if (self.stopping.load()) {
    self.busy.fetch_sub(1);
    return;
  }
  // The modules shape with the period they were configured for; in another thread's they would
  // move the axes at the wrong speed, so they do not run at all.
  if (periodNs != static_cast<long>(cycle_us) * 1000) {
    if (!*pins.periodMismatch) {
      rtapi_print_msg(
          RTAPI_MSG_ERR,
          "%s.%d: the thread's period is %ld ns, cycle_us=%d: the module does not run\n", kName,
          self.index, periodNs, cycle_us);
    }
    *pins.periodMismatch = 1;
    self.busy.fetch_sub(1);
    return;
  }
  *pins.periodMismatch = 0;

  ModuleInputs& in = modules.Inputs(self.index);
  in.bypassShaping = *pins.bypass ? 1 : 0;
  in.useActualPositions = *pins.usePosFb ? 1 : 0;
  in.statusValue = StatusByte(*pins.status);
  for (size_t a = 0; a < kAxisCount; ++a) in.actualPositions[a].Set(*pins.axes[a].posFb);

  if (self.calls == 0) self.firstNs = rtapi_get_time();
  modules.RunModuleCycle(self.index, self.firstNs + self.calls * periodNs);
  ++self.calls;

  const ModuleOutputs& out = modules.Outputs(self.index);
  for (size_t a = 0; a < kAxisCount; ++a) {
    *pins.axes[a].posCmd = out.positions[a].Get();
    *pins.axes[a].velCmd = out.velocities[a].Get();
    *pins.axes[a].accCmd = out.accelerations[a].Get();
  }
  const StreamDiagnostics stream = modules.ReadDiagnostics(self.index);
  const LinkCounters link = modules.ReadLink(self.index);
  const Sources sources{out, stream, link};
  for (size_t p = 0; p < kU32PinCount; ++p) *pins.u32[p] = kU32Pins[p].read(sources);
  for (size_t p = 0; p < kS32PinCount; ++p) *pins.s32[p] = kS32Pins[p].read(sources);
  self.busy.fetch_sub(1);
}

// One line in the rtapi log for a load that fails; the load then fails with `code`.
int Refuse(const std::string& why, int code = -EINVAL) {
  rtapi_print_msg(RTAPI_MSG_ERR, "%s: %s\n", kName, why.c_str());
  return code;
}

bool ParseDestination(const char* name, const char* text, velmorant::Ipv4Address& address,
                      uint16_t& destinationPort, std::string& error) {
  address = 0;
  destinationPort = 0;
  if (text == nullptr || *text == '\0') return true;
  std::vector<velmorant::net::Endpoint> endpoints;
  if (!velmorant::net::ParseEndpoint(text, endpoints, error)) {
    error = std::string(name) + "=" + text + ": " + error;
    return false;
  }
  for (const velmorant::net::Endpoint& e : endpoints) {
    if (e.address.IsIpv6()) continue;
    address = e.address.Ipv4();
    destinationPort = e.port;
    return true;
  }
  error = std::string(name) + "=" + text + ": the module's destinations are IPv4";
  return false;
}

bool BuildSettings(velmorant::embed::EmbeddedSettings& s, std::string& error) {
  if (count < 1 || count > kMaxInstances) {
    error =
        "count=" + std::to_string(count) + ": 1 to " + std::to_string(kMaxInstances) + " instances";
    return false;
  }
  if (port < 1 || port + count - 1 > 65535) {
    error = "port=" + std::to_string(port) + ": the instances' ports must lie within 1 to 65535";
    return false;
  }
  if (cycle_us < 10 || cycle_us > 1000000) {
    error = "cycle_us=" + std::to_string(cycle_us) + ": 10 to 1000000";
    return false;
  }
  if (status_repeat_ms < -1 || status_repeat_ms > INT16_MAX) {
    error = "status_repeat_ms=" + std::to_string(status_repeat_ms) + ": -1 to 32767";
    return false;
  }
  if (msg_level < -1 || msg_level > RTAPI_MSG_ALL) {
    error = "msg_level=" + std::to_string(msg_level) + ": -1 to 5";
    return false;
  }
  if (trace_level < 0 || trace_level > 4) {
    error = "trace_level=" + std::to_string(trace_level) + ": 0 to 4";
    return false;
  }
  s.modules = count;
  s.port = static_cast<uint16_t>(port);
  s.cycleTimeNs = static_cast<uint32_t>(cycle_us) * 1000;
  s.bindAddress = bind_address != nullptr ? bind_address : "";
  std::string senders = allow_from != nullptr ? allow_from : "";
  for (size_t start = 0; start < senders.size();) {
    const size_t comma = std::min(senders.find(',', start), senders.size());
    if (comma > start) s.allowFrom.push_back(senders.substr(start, comma - start));
    start = comma + 1;
  }
  if (!ParseDestination("status_to", status_to, s.statusAddress, s.statusPort, error) ||
      !ParseDestination("message_to", message_to, s.messageAddress, s.messagePort, error)) {
    return false;
  }
  s.statusRepeatMs = static_cast<int16_t>(status_repeat_ms);
  s.traceLevel = trace_level;
  s.receivePriority = receive_priority;
  return true;
}

template <typename Make, typename T>
int MakePin(Make make, hal_pin_dir_t dir, T** pin, int instance, const char* suffix) {
  return make(dir, pin, componentId, "%s.%d.%s", kName, instance, suffix);
}

int MakeAxisPin(int (*make)(hal_pin_dir_t, hal_float_t**, int, const char*, ...), hal_pin_dir_t dir,
                hal_float_t** pin, int instance, size_t axis, const char* suffix) {
  return make(dir, pin, componentId, "%s.%d.axis.%zu.%s", kName, instance, axis, suffix);
}

int MakePins(int instance, InstancePins& pins) {
  int r = MakePin(hal_pin_bit_newf, HAL_IN, &pins.bypass, instance, "bypass");
  r = r ? r : MakePin(hal_pin_bit_newf, HAL_IN, &pins.usePosFb, instance, "use-pos-fb");
  r = r ? r : MakePin(hal_pin_u32_newf, HAL_IN, &pins.status, instance, "status");
  r = r ? r : MakePin(hal_pin_bit_newf, HAL_OUT, &pins.periodMismatch, instance, "period-mismatch");
  for (size_t p = 0; p < kU32PinCount && r == 0; ++p) {
    r = MakePin(hal_pin_u32_newf, HAL_OUT, &pins.u32[p], instance, kU32Pins[p].name);
  }
  for (size_t p = 0; p < kS32PinCount && r == 0; ++p) {
    r = MakePin(hal_pin_s32_newf, HAL_OUT, &pins.s32[p], instance, kS32Pins[p].name);
  }
  for (size_t a = 0; a < kAxisCount && r == 0; ++a) {
    AxisPins& axis = pins.axes[a];
    r = MakeAxisPin(hal_pin_float_newf, HAL_OUT, &axis.posCmd, instance, a, "pos-cmd");
    r = r ? r : MakeAxisPin(hal_pin_float_newf, HAL_OUT, &axis.velCmd, instance, a, "vel-cmd");
    r = r ? r : MakeAxisPin(hal_pin_float_newf, HAL_OUT, &axis.accCmd, instance, a, "acc-cmd");
    r = r ? r : MakeAxisPin(hal_pin_float_newf, HAL_IN, &axis.posFb, instance, a, "pos-fb");
  }
  return r;
}

// Undoes a load that got as far as the modules' start.
int FailLoad(const std::string& why, int code) {
  modules.Stop();
  hal_exit(componentId);
  if (logSink != nullptr) std::fclose(logSink);
  logSink = nullptr;
  return Refuse(why, code);
}

}  // namespace

extern "C" int rtapi_app_main(void) {
  // rtapi_app prints errors alone unless told otherwise, and only a component can tell it: the
  // modules' trace and the unload's count are information.
  if (msg_level >= 0 && msg_level <= RTAPI_MSG_ALL) rtapi_set_msg_level(msg_level);
  velmorant::embed::EmbeddedSettings settings;
  std::string error;
  if (!BuildSettings(settings, error)) return Refuse(error);

  componentId = hal_init(kName);
  if (componentId < 0) return Refuse("hal_init failed", componentId);
  for (int i = 0; i < count; ++i) {
    Instance& self = instances[i];
    self.index = i;
    self.calls = 0;
    self.stopping.store(false);
    self.pins = static_cast<InstancePins*>(hal_malloc(sizeof(InstancePins)));
    if (self.pins == nullptr) return FailLoad("no HAL memory for the pins", -ENOMEM);
    std::memset(self.pins, 0, sizeof(InstancePins));
    const int r = MakePins(i, *self.pins);
    if (r != 0) return FailLoad("cannot make the pins of instance " + std::to_string(i), r);
  }

  cookie_io_functions_t io = {};
  io.write = WriteLog;
  logSink = fopencookie(nullptr, "w", io);
  if (logSink == nullptr) return FailLoad("cannot open the log", -ENOMEM);
  setvbuf(logSink, nullptr, _IOLBF, 0);
  settings.logSink = logSink;
  std::vector<std::string> warnings;
  if (!modules.Start(settings, &error, &warnings)) return FailLoad(error, -EINVAL);
  for (const std::string& w : warnings)
    rtapi_print_msg(RTAPI_MSG_WARN, "%s: %s\n", kName, w.c_str());

  for (int i = 0; i < count; ++i) {
    char name[HAL_NAME_LEN + 1];
    std::snprintf(name, sizeof(name), "%s.%d", kName, i);
    const int r = hal_export_funct(name, Update, &instances[i], 1, 0, componentId);
    if (r != 0) return FailLoad(std::string("cannot export ") + name, r);
  }
  hal_ready(componentId);
  rtapi_print_msg(RTAPI_MSG_INFO, "%s: %d instances in OP from %s port %d, cycle %d us\n", kName,
                  count, settings.bindAddress.c_str(), port, cycle_us);
  return 0;
}

extern "C" void rtapi_app_exit(void) {
  for (int i = 0; i < count && i < kMaxInstances; ++i) instances[i].stopping.store(true);
  hal_exit(componentId);
  // hal_exit takes the functions off their threads but does not wait for a call in progress: two
  // periods later no thread is still in one, unless the thread itself has stalled.
  long longestNs = 0;
  for (int i = 0; i < count && i < kMaxInstances; ++i) {
    longestNs = std::max(longestNs, instances[i].lastPeriodNs.load());
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * longestNs));
  for (int i = 0; i < count && i < kMaxInstances; ++i) {
    while (instances[i].busy.load() != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const velmorant::embed::ReleaseCounts left = modules.Stop();
  if (logSink != nullptr) std::fclose(logSink);
  logSink = nullptr;
  // Anything left over is a leak, which shows whatever the level.
  const bool leaked = left.blocksOutstanding != 0 || left.references != 0;
  rtapi_print_msg(leaked ? RTAPI_MSG_ERR : RTAPI_MSG_INFO,
                  "%s: unloaded: blocks outstanding %lld, references %lld\n", kName,
                  static_cast<long long>(left.blocksOutstanding),
                  static_cast<long long>(left.references));
}
