/*
 * Keeps a registry of built-in modules in a hash table keyed by module name, guarded by one
 * recursive lock. module_init must run first, to create the lock and the table;
 * register_builtin_module then adds one entry per distinct name. get_module and put_module count
 * references on an entry: a get from a count of zero runs the module's init op through make_ready,
 * and the put that takes the count to zero runs its uninit op. Each entry's state field records
 * where the module stands. A failed uninit sets MODULE_KEEP_LOADED, after which a put no longer
 * changes the count.
 */
#include "kernel/module.h"

#include "kernel/debug.h"
#include "kernel/hash_table.h"
#include "kernel/lock.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fssh {

namespace {

// Passed to hash_init as the bucket count; hash_module_name reduces each hash modulo the range the
// table gives it.
constexpr uint32_t MODULE_BUCKETS = 16;

// INITIALIZING and UNINITIALIZING are set only while the module's std_ops call runs, so meeting
// either on another call means a get or put was made from inside that call.
enum module_state : int32_t {
    MODULE_REGISTERED = 0,      // never initialised
    MODULE_NOT_INITIALIZED = 1,  // after a failed init or a successful uninit
    MODULE_INITIALIZING = 2,
    MODULE_READY = 3,
    MODULE_UNINITIALIZING = 4,
    MODULE_UNINIT_FAILED = 5,
};

struct module_entry {
    module_entry* hash_link;  // first, as the table's link
    char* name;               // the hash key
    char* file;               // always empty: every module is built in
    // Gets not yet matched by a put; a module is made ready only when a get finds this at 0.
    int32_t reference_count;
    module_info* module;
    int32_t offset;  // always -1: no module comes from an image
    // Holds a module_state value.
    int32_t state;
    // Copied from the module at registration, so MODULE_KEEP_LOADED can be added here without
    // changing the module_info.
    uint32_t flags;
};

static_assert(offsetof(module_entry, hash_link) == 0);

// Null until module_init runs.
hash_table* modules;
recursive_lock modules_lock;

int compare_module_name(void* element, const void* key)
{
    return strcmp(static_cast<module_entry*>(element)->name, static_cast<const char*>(key));
}

// The table passes either an element or a bare key; both hash the same name, so a lookup by name
// reaches the bucket its entry was inserted into.
uint32_t hash_module_name(void* element, const void* key, uint32_t range)
{
    const char* name = element != nullptr ? static_cast<module_entry*>(element)->name
                                          : static_cast<const char*>(key);
    return hash_string(name) % range;
}

module_entry* find_entry(const char* name)
{
    return static_cast<module_entry*>(hash_lookup(modules, name));
}

void free_entry(module_entry* entry)
{
    free(entry->name);
    free(entry->file);
    delete entry;
}

// A new entry for the module, or null when memory runs out.
module_entry* create_entry(module_info* module)
{
    // nothrow turns failure into null instead of an exception, and {} nulls the fields so
    // free_entry can run on an entry that is only partly built.
    module_entry* entry = new (std::nothrow) module_entry{};
    if (entry == nullptr)
        return nullptr;
    entry->name = strdup(module->name);
    entry->file = strdup("");
    if (entry->name == nullptr || entry->file == nullptr) {
        free_entry(entry);
        return nullptr;
    }
    entry->reference_count = 0;
    entry->module = module;
    entry->offset = -1;
    entry->state = MODULE_REGISTERED;
    entry->flags = module->flags;
    return entry;
}

status_code call_std_ops(module_entry* entry, int32_t operation)
{
    // A module without std_ops succeeds at every operation.
    if (entry->module->std_ops == nullptr)
        return FSSH_OK;
    return entry->module->std_ops(operation);
}

status_code initialize_module(module_entry* entry)
{
    // Set before the call, so a get_module for this name made from inside init meets INITIALIZING
    // and is refused as circular.
    entry->state = MODULE_INITIALIZING;
    status_code status = call_std_ops(entry, MODULE_INIT);
    // Any non-negative result counts as ready; a negative one goes back to NOT_INITIALIZED, so a
    // later get tries init again.
    entry->state = status >= 0 ? MODULE_READY : MODULE_NOT_INITIALIZED;
    return status;
}

// Whether a module without references may be used, initialising it first when
// it is not ready.
status_code make_ready(module_entry* entry)
{
    // Reached only while the reference count is 0.
    switch (entry->state) {
    case MODULE_REGISTERED:
    case MODULE_NOT_INITIALIZED:
        return initialize_module(entry);
    case MODULE_INITIALIZING:
        debug_printf("circular reference to %s\n", entry->name);
        return FSSH_ERROR;
    case MODULE_READY:
        return FSSH_OK;
    case MODULE_UNINITIALIZING:
        debug_printf("tried to load module %s which is currently unloading\n", entry->name);
        return FSSH_ERROR;
    case MODULE_UNINIT_FAILED:
        debug_printf("cannot load module %s because its earlier unloading failed\n",
                     entry->name);
        return FSSH_ERROR;
    default:
        return FSSH_ERROR;
    }
}

// Uninitialises a module whose last reference was dropped. A failure keeps
// the module loaded for good, so that uninitialisation is never tried again.
void uninitialize_module(module_entry* entry)
{
    switch (entry->state) {
    case MODULE_READY: {
        // Set before the call, so a get made from inside uninit is refused by make_ready.
        entry->state = MODULE_UNINITIALIZING;
        status_code status = call_std_ops(entry, MODULE_UNINIT);
        if (status >= 0) {
            entry->state = MODULE_NOT_INITIALIZED;
            return;
        }
        debug_printf("Error unloading module %s (%s)\n", entry->name, status_text(status));
        entry->state = MODULE_UNINIT_FAILED;
        entry->flags |= MODULE_KEEP_LOADED;
        return;
    }
    // This case and the next are reached only when the last reference is dropped from inside the
    // module's own init or uninit.
    case MODULE_INITIALIZING:
        panic("Trying to unload module %s which is initializing\n", entry->name);
    case MODULE_UNINITIALIZING:
        panic("Trying to unload module %s which is un-initializing\n", entry->name);
    default:
        return;
    }
}

}  // namespace

status_code module_init()
{
    // The lock comes first; every registry call below takes it.
    recursive_lock_init(&modules_lock, "modules rlock");
    // The offset tells the table where each entry's link field lives.
    modules = hash_init(MODULE_BUCKETS, offsetof(module_entry, hash_link), compare_module_name,
                        hash_module_name);
    if (modules == nullptr)
        return FSSH_NO_MEMORY;
    // A debugging aid only: the registry works without the command.
    (void)add_debugger_command("modules", list_modules, "list all known & loaded modules");
    return FSSH_OK;
}

void register_builtin_module(module_info* module)
{
    RecursiveLocker locker(&modules_lock);
    // The flag is set on the caller's module_info even when registration below fails.
    module->flags |= MODULE_BUILT_IN;
    if (module->name == nullptr) {
        debug_printf("creation of built-in module \"%s\" failed!\n", "(null)");
        return;
    }
    // The first module registered under a name keeps it; later ones are dropped.
    if (find_entry(module->name) != nullptr) {
        debug_printf("Duplicate module name (%s) detected... ignoring new one\n", module->name);
        debug_printf("creation of built-in module \"%s\" failed!\n", module->name);
        return;
    }
    module_entry* entry = create_entry(module);
    if (entry == nullptr) {
        debug_printf("creation of built-in module \"%s\" failed!\n", module->name);
        return;
    }
    (void)hash_insert(modules, entry);
}

status_code get_module(const char* name, module_info** module)
{
    if (name == nullptr)
        return FSSH_INVALID_ARGUMENT;
    RecursiveLocker locker(&modules_lock);
    module_entry* entry = find_entry(name);
    if (entry == nullptr)
        return FSSH_NOT_FOUND;

    // Only the first reference needs the module ready. For example, two gets run init once and
    // leave the count at 2.
    status_code status = entry->reference_count != 0 ? FSSH_OK : make_ready(entry);
    if (status != FSSH_OK)
        return status;
    entry->reference_count++;
    // The caller may pass null for module and only take a reference.
    if (module != nullptr)
        *module = entry->module;
    return FSSH_OK;
}

// A put without an outstanding reference is refused like an unknown name:
// taking the count below zero would make the next get_module skip the
// module's initialisation.
status_code put_module(const char* name)
{
    if (name == nullptr)
        return FSSH_INVALID_ARGUMENT;
    RecursiveLocker locker(&modules_lock);
    module_entry* entry = find_entry(name);
    // A keep-loaded entry accepts any put, even one without a reference, and is never
    // uninitialised.
    if (entry != nullptr && (entry->flags & MODULE_KEEP_LOADED) != 0)
        return FSSH_OK;
    if (entry == nullptr || entry->reference_count == 0) {
        debug_printf("module: We don't seem to have a reference to module %s\n", name);
        return FSSH_INVALID_ARGUMENT;
    }
    // For example, a count of 2 needs two puts; the second one reaches 0 and runs uninit.
    if (--entry->reference_count == 0)
        uninitialize_module(entry);
    return FSSH_OK;
}

int list_modules(int /*argc*/, char** /*argv*/)
{
    RecursiveLocker locker(&modules_lock);
    debug_printf("-- known modules:\n");
    hash_iterator iterator;
    hash_open_iterator(modules, &iterator);
    // hash_next returns null after the last entry, which ends the loop.
    while (void* element = hash_next(modules, &iterator)) {
        module_entry* entry = static_cast<module_entry*>(element);
        debug_printf("%p: \"%s\", \"%s\" (%d), refcount = %d, state = %d\n", element,
                     entry->name, entry->file, entry->offset, entry->reference_count,
                     entry->state);
    }
    hash_close_iterator(modules, &iterator, false);
    return 0;
}

status_code module_std_ops_without_state(int32_t operation)
{
    // For modules that keep no state: init and uninit succeed, and any other operation fails.
    if (operation == MODULE_INIT || operation == MODULE_UNINIT)
        return FSSH_OK;
    return FSSH_ERROR;
}

}  // namespace fssh
