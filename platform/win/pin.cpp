// Pinning a module's dependencies: the loader's list of loaded objects gives
// the module that holds an address, its dynamic section the names of the
// libraries it needs (DT_NEEDED), and a dlopen of each name with RTLD_NOLOAD
// and RTLD_NODELETE, which loads nothing, marks that library to stay.
#include "pin.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kwin {

namespace {

struct Search {
    uintptr_t address = 0;
    bool found = false;
    std::vector<std::string> needed;
};

bool Contains(const dl_phdr_info* info, uintptr_t address) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (address >= start && address < start + ph.p_memsz) return true;
    }
    return false;
}

int Visit(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    if (!Contains(info, search->address)) return 0;
    search->found = true;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (!dynamic) return 1;
    uintptr_t strtab = 0;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    if (!strtab) return 1;
    // The loader relocates the entry in place on most machines, not on all.
    if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_NEEDED) search->needed.emplace_back(reinterpret_cast<const char*>(strtab + d->d_un.d_val));
    return 1;
}

}  // namespace

int PinDependencies(const void* address) {
    try {
        Search search;
        search.address = reinterpret_cast<uintptr_t>(address);
        dl_iterate_phdr(Visit, &search);
        if (!search.found) return -1;
        int pinned = 0;
        for (const std::string& name : search.needed) {
            // Already loaded with the module: this only marks it, and the
            // reference taken here is never given back.
            if (dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) ++pinned;
        }
        return pinned;
    } catch (...) {
        return -1;
    }
}

}  // namespace kwin
