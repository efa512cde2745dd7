// Implements the contract of support/class_families.h.
// PyEngineConfig: a mutable record of the eight settings an engine is built
// from. It validates nothing; a PyEngine checks the settings when it is
// built from them. Each attribute reads under shared access and writes, by
// its own conversion rule, under exclusive access.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine_settings.h"
#include "support/call_binding.h"
#include "support/class_families.h"
#include "support/exceptions.h"
#include "support/python_class.h"

namespace zindo::py {

namespace {

// Identity of the PyEngineConfig type, which EngineConfigArg::convert compares against. Until
// create_engine_config_type succeeds it stays null, and every config argument other than None is
// refused.
PyTypeObject* g_config_type = nullptr;  // set when the module creates it

EngineConfigState& state_of(PyObject* self) {
  return Instance<EngineConfigState>::from(self)->state();
}

// Overloads picked by the field's own type; an optional that holds nothing shows as a new
// reference to None.
PyObject* setting_to_python(uint64_t v) { return to_python(v); }
PyObject* setting_to_python(double v) { return to_python(v); }
PyObject* setting_to_python(bool v) { return to_python(v); }
PyObject* setting_to_python(const std::string& v) { return to_python_text(v); }
template <class T>
PyObject* setting_to_python(const std::optional<T>& v) {
  return v ? setting_to_python(*v) : Py_NewRef(Py_None);
}

// Plain assignment for most fields. The overloads below copy a view into the string the settings
// own, and an empty optional clears the field.
template <class T, class U>
void store(T& field, U&& value) {
  field = std::forward<U>(value);
}
void store(std::string& field, std::string_view value) { field.assign(value); }
void store(std::optional<std::string>& field, std::optional<std::string_view> value) {
  if (value) {
    field.emplace(*value);
  } else {
    field.reset();
  }
}

// One attribute: the setting it shows and the rule a write converts by. The
// getset closure is the attribute's name, for the TypeError prefix.
template <auto Field, class Rule>
struct Setting {
  // Field is a pointer to a member of EngineSettings, so a single template serves all eight
  // attributes.
  static PyObject* get(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
      EngineConfigState& state = state_of(self);
      AccessGuard guard(state.access, Access::Shared);
      if (!guard.ok()) return nullptr;
      return setting_to_python(state.settings.*Field);
    });
  }

  // A null value means `del obj.attr`, which is refused. Conversion runs under the exclusive
  // guard, so no reader sees a half-written field. A failed conversion leaves the setting as it
  // was and prefixes the TypeError with the attribute name carried in closure.
  static int set(PyObject* self, PyObject* value, void* closure) {
    return guarded([&]() -> int {
      if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
      }
      EngineConfigState& state = state_of(self);
      AccessGuard guard(state.access, Access::Exclusive);
      if (!guard.ok()) return -1;
      typename Rule::type converted{};
      if (!Rule::convert(value, converted)) {
        prefix_type_error(static_cast<const char*>(closure));
        return -1;
      }
      store(state.settings.*Field, std::move(converted));
      return 0;
    });
  }
};

// The stringised name fills both the attribute's name and its closure, which the setter uses as
// the TypeError prefix.
#define SETTING(name, Rule)                                                               \
  PyGetSetDef {                                                                           \
#name, Setting < &EngineSettings::name, Rule> ::get, Setting < &EngineSettings::name, \
        Rule> ::set, nullptr, const_cast < char*>(#name)                                  \
  }

// Each rule matches its field's type: the Optional rules accept None and clear the setting. The
// all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    SETTING(capacity, rule::Unsigned),
    SETTING(false_positive_rate, rule::Float),
    SETTING(persistence_mode, rule::Text),
    SETTING(data_dir, rule::Optional<rule::Text>),
    SETTING(memory_capacity, rule::Optional<rule::Unsigned>),
    SETTING(aof_sync_interval_ms, rule::Optional<rule::Unsigned>),
    SETTING(ttl_enabled, rule::Bool),
    SETTING(ttl_cleanup_interval_ms, rule::Unsigned),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef SETTING

PyObject* engine_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    using rule::Optional;
    // All eight parameters are optional and are converted by the same rules the setters use, so a
    // constructor argument and an attribute write accept the same values.
    static const Params<Optional<rule::Unsigned>, Optional<rule::Float>, Optional<rule::Text>,
                        Optional<rule::Text>, Optional<rule::Unsigned>, Optional<rule::Unsigned>,
                        Optional<rule::Bool>, Optional<rule::Unsigned>>
        kParams{
            "PyEngineConfig.__new__()",
            {"capacity", "false_positive_rate", "persistence_mode", "data_dir", "memory_capacity",
             "aof_sync_interval_ms", "ttl_enabled", "ttl_cleanup_interval_ms"}};
    decltype(kParams)::Raw raw;
    if (!kParams.bind(args, kwargs, raw)) return nullptr;
    decltype(kParams)::Values values;
    if (!kParams.convert(raw, values)) return nullptr;
    auto& [capacity, rate, mode, data_dir, memory_capacity, sync_ms, ttl_enabled, cleanup_ms] =
        values;

    EngineSettings s;  // None keeps the default
    if (capacity) s.capacity = *capacity;
    if (rate) s.false_positive_rate = *rate;
    if (mode) s.persistence_mode.assign(*mode);
    if (data_dir) s.data_dir.emplace(*data_dir);
    // Unlike the other settings, these two are assigned even when omitted: an omitted
    // memory_capacity or aof_sync_interval_ms leaves the field empty rather than at its default.
    s.memory_capacity = memory_capacity;
    s.aof_sync_interval_ms = sync_ms;
    if (ttl_enabled) s.ttl_enabled = *ttl_enabled;
    if (cleanup_ms) s.ttl_cleanup_interval_ms = *cleanup_ms;
    return new_instance<EngineConfigState>(type, std::move(s));
  });
}

}  // namespace

// Refuses anything other than None or an exact PyEngineConfig, subclasses included. The settings
// are copied under shared access, so an engine built from them is unaffected by later writes to
// the config's attributes.
bool rule::EngineConfigArg::convert(PyObject* obj, type& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  if (g_config_type == nullptr || Py_TYPE(obj) != g_config_type) {
    set_type_refusal(obj, "PyEngineConfig");
    return false;
  }
  EngineConfigState& state = state_of(obj);
  AccessGuard guard(state.access, Access::Shared);
  if (!guard.ok()) return false;
  out = state.settings;
  return true;
}

PyObject* create_engine_config_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>("PyEngineConfig(capacity, false_positive_rate, persistence_mode, "
                         "data_dir, memory_capacity, aof_sync_interval_ms, ttl_enabled, "
                         "ttl_cleanup_interval_ms)\n--\n\n"
                         "Python wrapper for Engine configuration")},
      {Py_tp_new, reinterpret_cast<void*>(&engine_config_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<EngineConfigState>)},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  PyObject* type =
      create_type("builtins.PyEngineConfig", sizeof(Instance<EngineConfigState>), slots);
  // The type is recorded only when creation succeeds; on failure g_config_type keeps its earlier
  // value and the null result is passed on.
  if (type != nullptr) g_config_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace zindo::py
