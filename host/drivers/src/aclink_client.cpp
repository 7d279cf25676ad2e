// The platform's other AC-link drivers, each on its own copy of the layer,
// and the drivers that keep a named mutex for a while.
#include <drivers/aclink_client.h>

#include <drivers/driver_module.h>

#include <ceos/backend.h>

#include <cstdlib>
#include <utility>

#ifndef DRIVERS_ACLINK_LAYER_FILE
#error "DRIVERS_ACLINK_LAYER_FILE names the AC-link layer's library"
#endif

namespace drivers {

namespace {
constexpr DWORD kGpioBase = 0xA7000000;
constexpr DWORD kGpioSize = 108;

// A table entry as the address Call takes.
template <typename F>
void* Entry(F* function) {
  return reinterpret_cast<void*>(function);
}
}  // namespace

// ---- AcLinkLayer ------------------------------------------------------------

DWORD AcLinkLayer::InitOnce(volatile void* gpio, DWORD clientType) const {
  return module_->Call<DWORD>(Entry(table_.InitOnce), "ACLinkInitOnce", gpio, clientType);
}
DWORD AcLinkLayer::Attach(DWORD clientType) const {
  return module_->Call<DWORD>(Entry(table_.Attach), "ACLinkAttach", clientType);
}
DWORD AcLinkLayer::ColdStart(volatile void* gpio, DWORD clientType) const {
  return module_->Call<DWORD>(Entry(table_.ColdStart), "ACLinkColdStart", gpio, clientType);
}
DWORD AcLinkLayer::Detach(DWORD clientType) const {
  return module_->Call<DWORD>(Entry(table_.Detach), "ACLinkDetach", clientType);
}
DWORD AcLinkLayer::CodecRead(DWORD reg, USHORT* value) const {
  return module_->Call<DWORD>(Entry(table_.CodecRead), "CodecRead", reg, value);
}
DWORD AcLinkLayer::CodecWrite(DWORD reg, USHORT value) const {
  return module_->Call<DWORD>(Entry(table_.CodecWrite), "CodecWrite", reg, value);
}
DWORD AcLinkLayer::CodecReadUnlocked(DWORD reg, USHORT* value) const {
  return module_->Call<DWORD>(Entry(table_.CodecReadUnlocked), "CodecReadUnlocked", reg, value);
}
DWORD AcLinkLayer::CodecWriteUnlocked(DWORD reg, USHORT value) const {
  return module_->Call<DWORD>(Entry(table_.CodecWriteUnlocked), "CodecWriteUnlocked", reg, value);
}
DWORD AcLinkLayer::Lock() const { return module_->Call<DWORD>(Entry(table_.Lock), "ACLinkLock"); }
DWORD AcLinkLayer::Unlock() const {
  return module_->Call<DWORD>(Entry(table_.Unlock), "ACLinkUnlock");
}
DWORD AcLinkLayer::WaitCodecAccessFree() const {
  return module_->Call<DWORD>(Entry(table_.WaitCodecAccessFree), "WaitCodecAccessFree");
}
DWORD AcLinkLayer::WaitStatusDone() const {
  return module_->Call<DWORD>(Entry(table_.WaitStatusDone), "WaitStatusDone");
}
DWORD AcLinkLayer::WaitCommandDone() const {
  return module_->Call<DWORD>(Entry(table_.WaitCommandDone), "WaitCommandDone");
}
volatile void* AcLinkLayer::MapRegisterBlock(DWORD size, const char* label,
                                             DWORD staticAddress) const {
  return module_->Call<volatile void*>(Entry(table_.MapRegisterBlock), "MapRegisterBlock", size,
                                       label, staticAddress);
}

// ---- AcLinkClient -----------------------------------------------------------

std::filesystem::path AcLinkClient::LayerFile() {
  const char* other = std::getenv("VOLTMON_ACLINK_LAYER_FILE");
  return other != nullptr && *other != '\0' ? std::filesystem::path(other)
                                            : std::filesystem::path(DRIVERS_ACLINK_LAYER_FILE);
}

std::unique_ptr<AcLinkClient> AcLinkClient::Create(unsigned clientType, std::string* error) {
  return CreateFrom(LayerFile(), clientType, error);
}

std::unique_ptr<AcLinkClient> AcLinkClient::CreateFrom(const std::filesystem::path& layerFile,
                                                       unsigned clientType, std::string* error) {
  std::string why;
  auto library = DriverModule::Load(layerFile, &why);
  if (!library) {
    if (error) *error = why;
    return nullptr;
  }
  void* entry = library->Symbol(ACLINK_LAYER_ENTRY_NAME);
  if (entry == nullptr) {
    if (error) *error = layerFile.string() + " has no " ACLINK_LAYER_ENTRY_NAME;
    return nullptr;
  }
  const auto* table = library->Call<const AcLinkLayerEntryTable*>(entry, ACLINK_LAYER_ENTRY_NAME);
  if (table == nullptr) {
    if (error) *error = layerFile.string() + ": " ACLINK_LAYER_ENTRY_NAME " gave no table";
    return nullptr;
  }
  const AcLinkLayerEntryTable copy = *table;
  return std::unique_ptr<AcLinkClient>(new AcLinkClient(clientType, std::move(library), copy));
}

AcLinkClient::AcLinkClient(unsigned type, std::unique_ptr<DriverModule> library,
                           const AcLinkLayerEntryTable& table)
    : type_(type), library_(std::move(library)), layer_(library_.get(), table) {}

AcLinkClient::~AcLinkClient() = default;

volatile void* AcLinkClient::GpioView() {
  if (gpio_ == nullptr)
    gpio_ = layer_.MapRegisterBlock(kGpioSize, "AcLinkClient: GPIO_BASE_U_VIRTUAL", kGpioBase);
  return gpio_;
}

DWORD AcLinkClient::Start(bool withGpio) {
  return layer_.InitOnce(withGpio ? GpioView() : nullptr, type_);
}
DWORD AcLinkClient::Attach() { return layer_.Attach(type_); }
DWORD AcLinkClient::ColdStart(bool withGpio) {
  return layer_.ColdStart(withGpio ? GpioView() : nullptr, type_);
}
DWORD AcLinkClient::Detach() { return layer_.Detach(type_); }

DWORD AcLinkClient::Read(std::uint8_t reg, std::uint16_t* value) {
  USHORT v = *value;
  DWORD status = layer_.CodecRead(reg, &v);
  *value = v;
  return status;
}
DWORD AcLinkClient::Write(std::uint8_t reg, std::uint16_t value) {
  return layer_.CodecWrite(reg, value);
}

// ---- BackgroundDriver -------------------------------------------------------

BackgroundDriver::BackgroundDriver(std::uint32_t delayMs, std::function<void()> work)
    : delayMs_(delayMs), work_(std::move(work)) {
  thread_ = CreateThread(nullptr, 0, &BackgroundDriver::Run, this, 0, nullptr);
}

BackgroundDriver::~BackgroundDriver() { Join(); }

DWORD WINAPI BackgroundDriver::Run(LPVOID self) {
  auto* me = static_cast<BackgroundDriver*>(self);
  if (me->delayMs_ != 0) Sleep(me->delayMs_);
  me->work_();
  return 0;
}

void BackgroundDriver::Join() {
  if (thread_ == nullptr) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

// ---- MutexHolder ------------------------------------------------------------

MutexHolder::MutexHolder(std::wstring name) : name_(std::move(name)) {}

MutexHolder::~MutexHolder() { Join(); }

bool MutexHolder::Start(std::uint32_t holdMs) {
  if (thread_ != nullptr) return false;
  held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (held_ == nullptr) return false;
  holdMs_ = holdMs;
  thread_ = CreateThread(nullptr, 0, &MutexHolder::Run, this, 0, nullptr);
  if (thread_ == nullptr) {
    CloseHandle(held_);
    held_ = nullptr;
    return false;
  }
  return true;
}

bool MutexHolder::Hold(std::uint32_t holdMs) {
  if (!Start(holdMs)) return false;
  WaitHeld();
  return true;
}

void MutexHolder::WaitHeld() {
  if (held_ != nullptr) WaitForSingleObject(held_, INFINITE);
}

DWORD WINAPI MutexHolder::Run(LPVOID self) {
  auto* me = static_cast<MutexHolder*>(self);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, me->name_.c_str());
  if (mutex != nullptr && WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0) {
    me->takenAtNs_ = ceos::NowNs();
    SetEvent(me->held_);
    Sleep(me->holdMs_);
    me->releasedAtNs_ = ceos::NowNs();
    ReleaseMutex(mutex);
  } else {
    SetEvent(me->held_);  // nobody waits for a hold that cannot happen
  }
  if (mutex != nullptr) CloseHandle(mutex);
  return 0;
}

void MutexHolder::Join() {
  if (thread_ != nullptr) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (held_ != nullptr) {
    CloseHandle(held_);
    held_ = nullptr;
  }
}

}  // namespace drivers
