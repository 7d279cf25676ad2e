// Stand-ins for the platform's other drivers that share the AC97 codec.
//
// An AcLinkClient is one driver of the platform, with its own copy of the
// AC-link layer (the same code as voltmon's, loaded privately): it attaches
// and detaches as its type says (types 1 and 2 set and clear their bits of the
// page's client mask), may be the first to cold-start the link, and reaches
// the codec through the shared "ACLINK_CONTROL" mutex between anybody else's
// accesses.  Statuses are the layer's ACLINK_STATUS_ codes (1 = OK).
//
// A MutexHolder is a driver that keeps a named mutex ("ACLINK_CONTROL",
// "MODEMFIFO_CONTROL") for a span of virtual time, on an OS thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <ceseam/platform.h>

#include <drivers/aclink_layer_table.h>

namespace drivers {

class DriverModule;

// The layer's entry points, as one loaded copy offers them: each call runs
// in that copy (a PE image's through the platform's checked __cdecl call, on
// a thread with its thread block).
class AcLinkLayer {
 public:
  DWORD InitOnce(volatile void* gpio, DWORD clientType) const;
  DWORD Attach(DWORD clientType) const;
  DWORD ColdStart(volatile void* gpio, DWORD clientType) const;
  DWORD Detach(DWORD clientType) const;
  DWORD CodecRead(DWORD reg, USHORT* value) const;
  DWORD CodecWrite(DWORD reg, USHORT value) const;
  DWORD CodecReadUnlocked(DWORD reg, USHORT* value) const;
  DWORD CodecWriteUnlocked(DWORD reg, USHORT value) const;
  DWORD Lock() const;
  DWORD Unlock() const;
  DWORD WaitCodecAccessFree() const;
  DWORD WaitStatusDone() const;
  DWORD WaitCommandDone() const;
  volatile void* MapRegisterBlock(DWORD size, const char* label, DWORD staticAddress) const;

 private:
  friend class AcLinkClient;
  AcLinkLayer(const DriverModule* module, const AcLinkLayerEntryTable& table)
      : module_(module), table_(table) {}
  const DriverModule* module_;
  AcLinkLayerEntryTable table_;
};

class AcLinkClient {
 public:
  // Loads a fresh copy of the layer for a driver of `clientType` (only its low
  // 8 bits count, as in the layer).  Null with a message when it cannot load.
  // The copy is of LayerFile().
  static std::unique_ptr<AcLinkClient> Create(unsigned clientType, std::string* error = nullptr);
  // The same from another build of the layer: a shared object of this host,
  // or (in the 32-bit x86 build) the device build's PE of it.
  static std::unique_ptr<AcLinkClient> CreateFrom(const std::filesystem::path& layerFile,
                                                  unsigned clientType,
                                                  std::string* error = nullptr);
  // The layer build that Create loads: the shared object this tree builds,
  // unless VOLTMON_ACLINK_LAYER_FILE names another file (the device build's
  // aclink_layer.dll, in the 32-bit x86 build's PE runs).
  static std::filesystem::path LayerFile();
  // Unloads the copy.  A driver that did not detach leaves its client bit set,
  // as a driver that died would.
  ~AcLinkClient();
  AcLinkClient(const AcLinkClient&) = delete;
  AcLinkClient& operator=(const AcLinkClient&) = delete;

  unsigned Type() const { return type_; }

  // The driver's start: maps its own view of the GPIO unit (unless withGpio is
  // false, which hands the layer a null view) and runs ACLinkInitOnce.
  // Returns the layer's result: 1 initialised, 0 not.
  DWORD Start(bool withGpio = true);
  DWORD Attach();
  DWORD ColdStart(bool withGpio = true);
  DWORD Detach();

  // Locked codec accesses (CodecRead / CodecWrite).
  DWORD Read(std::uint8_t reg, std::uint16_t* value);
  DWORD Write(std::uint8_t reg, std::uint16_t value);

  // Every entry point of this copy, for tests that drive the layer directly.
  const AcLinkLayer& Layer() const { return layer_; }
  // This copy's view of the GPIO unit (null until Start or ColdStart mapped it).
  volatile void* GpioView();

 private:
  AcLinkClient(unsigned type, std::unique_ptr<DriverModule> library,
               const AcLinkLayerEntryTable& table);
  unsigned type_;
  std::unique_ptr<DriverModule> library_;
  AcLinkLayer layer_;
  volatile void* gpio_ = nullptr;
};

// Runs `work` on an OS thread of its own (so it takes part in the virtual-time
// scheduler), after `delayMs` of virtual time.  Join waits for it; the
// destructor joins too.
class BackgroundDriver {
 public:
  BackgroundDriver(std::uint32_t delayMs, std::function<void()> work);
  ~BackgroundDriver();
  BackgroundDriver(const BackgroundDriver&) = delete;
  BackgroundDriver& operator=(const BackgroundDriver&) = delete;
  void Join();

 private:
  static DWORD WINAPI Run(LPVOID self);
  std::uint32_t delayMs_;
  std::function<void()> work_;
  HANDLE thread_ = nullptr;
};

// Keeps a named mutex for a span of virtual time.
class MutexHolder {
 public:
  explicit MutexHolder(std::wstring name);
  ~MutexHolder();  // waits for a running hold to end
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  // Starts a holder thread that takes the mutex (waiting as long as it must),
  // keeps it for holdMs of virtual time and releases it.  Returns at once.
  // False if a hold is still running or the thread cannot start.
  bool Start(std::uint32_t holdMs);
  // Start, then return once the mutex is held.
  bool Hold(std::uint32_t holdMs);
  // Returns once the holder thread has taken the mutex (at once if no hold runs).
  void WaitHeld();
  // Returns once the hold has ended and the mutex is released.
  void Join();
  // Virtual times (ns) at which the last hold took and released the mutex.
  std::uint64_t TakenAtNs() const { return takenAtNs_; }
  std::uint64_t ReleasedAtNs() const { return releasedAtNs_; }

 private:
  static DWORD WINAPI Run(LPVOID self);
  std::wstring name_;
  std::uint32_t holdMs_ = 0;
  HANDLE thread_ = nullptr;
  HANDLE held_ = nullptr;  // manual-reset event, set once the mutex is taken
  std::uint64_t takenAtNs_ = 0;
  std::uint64_t releasedAtNs_ = 0;
};

// The modem driver keeps the modem FIFO; another codec driver keeps the link.
inline std::unique_ptr<MutexHolder> ModemFifoHolder() {
  return std::make_unique<MutexHolder>(L"MODEMFIFO_CONTROL");
}
inline std::unique_ptr<MutexHolder> AcLinkControlHolder() {
  return std::make_unique<MutexHolder>(L"ACLINK_CONTROL");
}

}  // namespace drivers
