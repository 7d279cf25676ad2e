// Loading and unloading an image: the stages in their order.  A stage that
// refuses the image ends the load there; whatever was mapped is released and
// nothing of the image stays behind.
#include "loader.h"

#include <memory>

namespace ceos::pe {
namespace {

using detail::Problem;

LoadResult Failed(const std::string& name, Problem problem) {
  LoadResult result;
  result.error = problem.error;
  result.message = name + ": " + problem.message;
  return result;
}

// Everything after the mapping: relocation, binding, exports, protections.
Problem Prepare(Module* m, std::span<const std::uint8_t> bytes, const Resolver& resolve) {
  detail::CopyIn(bytes, m->headers, m->mapping);
  const auto base = reinterpret_cast<std::uintptr_t>(m->mapping.base);
  const auto delta = static_cast<std::uint32_t>(base - m->headers.imageBase);
  if (Problem p = detail::Relocate(m->headers, m->mapping.Bytes(), delta)) return p;
  if (Problem p = detail::BindImports(m->headers, m->mapping.Bytes(), resolve)) return p;
  if (Problem p = detail::ReadExports(m->headers, m->mapping.Bytes(), &m->exports)) return p;
  return detail::Protect(m->headers, m->mapping);
}

std::uintptr_t Base(const Module* m) { return reinterpret_cast<std::uintptr_t>(m->mapping.base); }

void* AddressOf(const Module* m, std::uint32_t index, std::string* why) {
  if (auto f = m->exports.forwarders.find(index); f != m->exports.forwarders.end()) {
    if (why != nullptr)
      *why = m->name + ": the export is forwarded to " + f->second +
             ", and forwarded exports are not supported";
    return nullptr;
  }
  const std::uint32_t rva = m->exports.addresses[index];
  if (rva == 0) return nullptr;  // an unused slot of the address table
  return m->mapping.base + rva;
}

}  // namespace

LoadResult Load(std::span<const std::uint8_t> bytes, std::string name, const LoadOptions& options) {
  if (options.runEntry && !CanRunCode())
    return Failed(
        name, detail::Unsupported("running PE code (DllMain) needs the 32-bit x86 build "
                                  "(CEOS_PE_RUNTIME); load it with runEntry off to map it without "
                                  "running it"));
  auto m = std::make_unique<Module>();
  m->name = name;
  if (Problem p = detail::ReadHeaders(bytes, &m->headers)) return Failed(name, p);
  if (Problem p = detail::Reserve(m->headers, &m->mapping)) return Failed(name, p);
  const Resolver& resolve = options.resolve ? options.resolve : Resolver(ResolveHostImport);
  if (Problem p = Prepare(m.get(), bytes, resolve)) {
    detail::Release(&m->mapping);
    return Failed(name, p);
  }
  const std::uintptr_t base = Base(m.get());
  // Unregistered, the image's faults would not be its structured exceptions.
  if (!RegisterImage(base, base + m->mapping.size, name)) {
    detail::Release(&m->mapping);
    return Failed(name, {ERROR_NOT_ENOUGH_MEMORY,
                         "no room in the table of images for its exception handling (" +
                             std::to_string(kMaxImages) + " images)"});
  }
  if (options.runEntry && m->headers.entryRva != 0) {
    if (Problem p = detail::CallEntry(base + m->headers.entryRva, base, DLL_PROCESS_ATTACH)) {
      detail::Discard(m.release());
      return Failed(name, p);
    }
    m->attached = true;
  }
  LoadResult result;
  result.module = m.release();
  return result;
}

void Unload(Module* module) {
  if (module == nullptr) return;
  const std::uintptr_t base = Base(module);
  // A detach's result means nothing; the stub has already put the stack back.
  if (module->attached)
    (void)detail::CallEntry(base + module->headers.entryRva, base, DLL_PROCESS_DETACH);
  detail::Discard(module);
}

namespace detail {
void Discard(Module* module) {
  if (module == nullptr) return;
  std::unique_ptr<Module> m(module);
  UnregisterImage(Base(m.get()));
  Release(&m->mapping);
}
}  // namespace detail

void* Export(const Module* module, std::string_view name, std::string* why) {
  if (module == nullptr) return nullptr;
  auto it = module->exports.byName.find(name);
  if (it == module->exports.byName.end()) return nullptr;
  return AddressOf(module, it->second, why);
}

void* ExportByOrdinal(const Module* module, std::uint32_t ordinal, std::string* why) {
  if (module == nullptr || ordinal < module->exports.ordinalBase) return nullptr;
  const std::uint64_t index = std::uint64_t{ordinal} - module->exports.ordinalBase;
  if (index >= module->exports.addresses.size()) return nullptr;
  return AddressOf(module, static_cast<std::uint32_t>(index), why);
}

ModuleInfo Info(const Module* module) {
  ModuleInfo info;
  if (module == nullptr) return info;
  info.name = module->name;
  info.base = Base(module);
  info.size = module->mapping.size;
  info.preferredBase = module->headers.imageBase;
  info.entry = module->headers.entryRva != 0 ? info.base + module->headers.entryRva : 0;
  return info;
}

bool IsImage(std::span<const std::uint8_t> bytes) {
  using namespace format;
  if (bytes.size() < kDosHeaderSize || Le16(bytes.data()) != kDosMagic) return false;
  const std::uint32_t pe = Le32(bytes.data() + kLfanewOffset);
  return Inside(pe, 4, bytes.size()) && Le32(bytes.data() + pe) == kPeSignature;
}

}  // namespace ceos::pe
