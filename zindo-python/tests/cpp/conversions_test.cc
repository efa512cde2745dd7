// The conversion rules and the binder, exercised against a real embedded
// interpreter: every rule's accepted inputs and each of its refusals.
#include "support/conversions.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "embedded_interpreter.h"
#include "support/call_binding.h"
#include "support/exceptions.h"

namespace zindo::py {
namespace {

// Compiles and runs `source` in `globals`; a new reference or nullptr.
PyObject* run(const std::string& source, int start, PyObject* globals) {
  // `start` picks the compile mode: Py_eval_input yields the expression's value, Py_file_input
  // runs statements and yields None.
  PyObject* code = Py_CompileString(source.c_str(), "<test>", start);
  if (code == nullptr) return nullptr;
  // Passing one dict as both globals and locals makes top-level class definitions land where later
  // expressions look them up.
  PyObject* v = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  return v;
}

// Evaluates a Python expression (with a few helper classes in scope) and
// returns a new reference.
PyObject* eval(const std::string& expr) {
  // Built once, on the first call, and kept for the whole binary, so every test sees the same
  // helper classes; the environment has already started the interpreter by then.
  static PyObject* globals = [] {
    PyObject* g = PyDict_New();
    // Without builtins in the dict, evaluated code could not reach type, __import__ or IndexError.
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    // Idx converts to 200 through __index__; NpBool and NpBool2 carry numpy's module and a bool
    // type name, truthy and falsy; NpNoTruth lacks __bool__; NotNp has the name but another
    // module; Seq is a two-item sequence that is neither list nor tuple.
    PyObject* r =
        run("class Idx:\n"
            "    def __index__(self): return 200\n"
            "NpBool = type('bool_', (), {'__module__': 'numpy', '__bool__': lambda s: True})\n"
            "NpBool2 = type('bool', (), {'__module__': 'numpy', '__bool__': lambda s: False})\n"
            "NpNoTruth = type('bool_', (), {'__module__': 'numpy'})\n"
            "NotNp = type('bool_', (), {'__module__': 'other', '__bool__': lambda s: True})\n"
            "class W: pass\n"
            "class Seq:\n"
            "    def __len__(self): return 2\n"
            "    def __getitem__(self, i):\n"
            "        if i >= 2: raise IndexError\n"
            "        return 'ab'[i]\n",
            Py_file_input, g);
    // Only the dict is kept; the statement result is None or nullptr, which Py_XDECREF accepts.
    Py_XDECREF(r);
    return g;
  }();
  PyObject* v = run(expr, Py_eval_input, globals);
  if (v == nullptr) PyErr_Print();
  return v;
}

// The pending exception's type name and text, cleared.
std::string take_error() {
  PyObject* e = PyErr_GetRaisedException();
  if (e == nullptr) return "<none>";
  // Prefixing the type name lets tests tell an OverflowError from a TypeError with similar text.
  PyObject* name = PyType_GetName(Py_TYPE(e));
  PyObject* text = PyObject_Str(e);
  std::string out = std::string(PyUnicode_AsUTF8AndSize(name, nullptr)) + ": " +
                    PyUnicode_AsUTF8AndSize(text, nullptr);
  Py_DECREF(name);
  Py_DECREF(text);
  Py_DECREF(e);
  return out;
}

template <class Rule>
std::string refusal(const std::string& expr) {
  PyObject* obj = eval(expr);
  // Value-initialised, so a refused conversion never leaves an indeterminate value behind.
  typename Rule::type out{};
  bool ok = Rule::convert(obj, out);
  Py_DECREF(obj);
  // "<accepted>" makes a wrongly accepted input show up in the failed comparison.
  return ok ? "<accepted>" : take_error();
}

// The converted value; a text view is copied out before the object goes.
template <class Rule>
auto accept(const std::string& expr) {
  using Out = std::conditional_t<std::is_same_v<typename Rule::type, std::string_view>, std::string,
                                 typename Rule::type>;
  PyObject* obj = eval(expr);
  typename Rule::type out{};
  // take_error runs in every case, so a pending error never leaks into the next check.
  EXPECT_TRUE(Rule::convert(obj, out)) << expr << ": " << take_error();
  Out copy(out);
  Py_DECREF(obj);
  return copy;
}

TEST(ConversionsTest, Text) {
  EXPECT_EQ(accept<rule::Text>("'naïve'"), "naïve");
  EXPECT_EQ(accept<rule::Text>("type('S', (str,), {})('sub')"), "sub");
  EXPECT_EQ(refusal<rule::Text>("1"), "TypeError: 'int' object cannot be cast as 'str'");
  // A lone surrogate cannot be encoded as UTF-8; only the prefix is compared, since the rest of
  // the text comes from the interpreter.
  EXPECT_EQ(refusal<rule::Text>("'\\ud800'").rfind("UnicodeEncodeError: ", 0), 0u);
}

TEST(ConversionsTest, UnsignedAndFloat) {
  // The full 64-bit range is accepted and __index__ is honoured; -1 and 2**64 overflow, and a
  // float is refused rather than truncated.
  EXPECT_EQ(accept<rule::Unsigned>("2**64 - 1"), UINT64_MAX);
  EXPECT_EQ(accept<rule::Unsigned>("Idx()"), 200u);
  EXPECT_EQ(refusal<rule::Unsigned>("-1").rfind("OverflowError: ", 0), 0u);
  EXPECT_EQ(refusal<rule::Unsigned>("2**64").rfind("OverflowError: ", 0), 0u);
  EXPECT_EQ(refusal<rule::Unsigned>("1.5"),
            "TypeError: 'float' object cannot be interpreted as an integer");
  // Float takes ints as well, so 3 becomes 3.0.
  EXPECT_EQ(accept<rule::Float>("3"), 3.0);
  EXPECT_EQ(refusal<rule::Float>("'x'"), "TypeError: must be real number, not str");
}

TEST(ConversionsTest, Bool) {
  EXPECT_TRUE(accept<rule::Bool>("True"));
  EXPECT_FALSE(accept<rule::Bool>("False"));
  // Besides True and False, only objects of a numpy-module type named bool_ or bool pass, through
  // their __bool__; an int, or the same name in another module, is refused.
  EXPECT_TRUE(accept<rule::Bool>("NpBool()"));
  EXPECT_FALSE(accept<rule::Bool>("NpBool2()"));
  EXPECT_EQ(refusal<rule::Bool>("1"), "TypeError: 'int' object cannot be cast as 'bool'");
  EXPECT_EQ(refusal<rule::Bool>("NotNp()"), "TypeError: 'bool_' object cannot be cast as 'bool'");
  EXPECT_EQ(refusal<rule::Bool>("NpNoTruth()"),
            "TypeError: object of type 'bool_' does not define a '__bool__' conversion");
}

TEST(ConversionsTest, Optional) {
  // None gives an empty optional; any other input goes to the inner rule, whose error text comes
  // through unchanged.
  EXPECT_FALSE(accept<rule::Optional<rule::Unsigned>>("None").has_value());
  EXPECT_EQ(accept<rule::Optional<rule::Unsigned>>("5"), 5u);
  EXPECT_EQ(refusal<rule::Optional<rule::Unsigned>>("'5'"),
            "TypeError: 'str' object cannot be interpreted as an integer");
}

TEST(ConversionsTest, Bytes) {
  // array('h', [97, 98]) also gives "ab" rather than its four buffer bytes, so each item is taken
  // as an integer.
  for (const char* expr :
       {"b'ab'", "bytearray(b'ab')", "[97, 98]", "(97, 98)", "memoryview(b'ab')",
        "__import__('array').array('B', b'ab')", "__import__('array').array('h', [97, 98])"}) {
    EXPECT_EQ(accept<rule::Bytes>(expr), "ab") << expr;
  }
  EXPECT_EQ(accept<rule::Bytes>("[]"), "");
  // Idx() gives 200, which is 0xC8; 256, -1 and 2**70 all fall outside 0 to 255 and share one
  // overflow text.
  EXPECT_EQ(accept<rule::Bytes>("[Idx()]"), "\xc8");
  EXPECT_EQ(accept<rule::Bytes>("[0, 255]"), std::string("\x00\xff", 2));
  EXPECT_EQ(refusal<rule::Bytes>("[256]"),
            "OverflowError: out of range integral type conversion attempted");
  EXPECT_EQ(refusal<rule::Bytes>("[-1]"),
            "OverflowError: out of range integral type conversion attempted");
  EXPECT_EQ(refusal<rule::Bytes>("[2**70]"),
            "OverflowError: out of range integral type conversion attempted");
  EXPECT_EQ(refusal<rule::Bytes>("[1.0]"),
            "TypeError: 'float' object cannot be interpreted as an integer");
  // A str is refused although it is a sequence; an int and a dict are not sequences at all.
  EXPECT_EQ(refusal<rule::Bytes>("'ab'").rfind("TypeError: ", 0), 0u);
  EXPECT_EQ(refusal<rule::Bytes>("5"), "TypeError: 'int' object cannot be cast as 'Sequence'");
  EXPECT_EQ(refusal<rule::Bytes>("{1: 2}"),
            "TypeError: 'dict' object cannot be cast as 'Sequence'");
}

TEST(ConversionsTest, TextList) {
  EXPECT_EQ(accept<rule::TextList>("['a', 'b']"), (std::vector<std::string>{"a", "b"}));
  // Seq shows that any object with __len__ and __getitem__ works; a bad element reports its own
  // type.
  EXPECT_EQ(accept<rule::TextList>("Seq()"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(accept<rule::TextList>("()").empty());
  EXPECT_EQ(refusal<rule::TextList>("'ab'").rfind("TypeError: ", 0), 0u);
  EXPECT_EQ(refusal<rule::TextList>("3"), "TypeError: 'int' object cannot be cast as 'Sequence'");
  EXPECT_EQ(refusal<rule::TextList>("['a', 1]"), "TypeError: 'int' object cannot be cast as 'str'");
}

TEST(ConversionsTest, BinderPrefixesTypeErrorsWithTheParameterName) {
  // bind only places arguments into Raw by position or keyword, so 1.5 passes it; convert then
  // applies each rule into Values.
  static const Params<rule::Text, rule::Unsigned> kParams{"C.m()", {"key", "n"}};
  PyObject* args = eval("('k', 1.5)");
  decltype(kParams)::Raw raw;
  ASSERT_TRUE(kParams.bind(args, nullptr, raw));
  decltype(kParams)::Values values;
  // The TypeError is reraised with "argument 'n': " in front, keeping the original as its
  // __cause__.
  EXPECT_FALSE(kParams.convert(raw, values));
  PyObject* e = PyErr_GetRaisedException();
  PyObject* text = PyObject_Str(e);
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text, nullptr),
               "argument 'n': 'float' object cannot be interpreted as an integer");
  PyObject* cause = PyException_GetCause(e);
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(cause, PyExc_TypeError));
  Py_DECREF(cause);
  Py_DECREF(text);
  Py_DECREF(e);
  Py_DECREF(args);
}

// The binder keeps every bound value alive until the Raw array goes, also
// when the caller's tuple and dict drop theirs; then it lets go.
TEST(ConversionsTest, BinderHoldsBoundValuesUntilTheCallEnds) {
  // Binding only a and b still succeeds, and the unfilled c slot holds Py_None.
  static const Params<rule::Object, rule::Object, rule::Object> kParams{
      "C.m()", {"a", "b", "c"}, 2};
  // PyWeakref_GetRef returns 1 while the referent lives; the strong reference it hands out is
  // dropped at once.
  auto alive = [](PyObject* ref) {
    PyObject* obj = nullptr;
    int state = PyWeakref_GetRef(ref, &obj);
    Py_XDECREF(obj);
    return state == 1;
  };
  PyObject* a = eval("W()");
  PyObject* b = eval("W()");
  PyObject* ref_a = PyWeakref_NewRef(a, nullptr);
  PyObject* ref_b = PyWeakref_NewRef(b, nullptr);
  PyObject* args = PyTuple_New(1);
  // After the steal and the decref of b, the tuple and the dict are the only owners of the two
  // objects.
  PyTuple_SetItem(args, 0, a);  // steals `a`
  PyObject* kwargs = PyDict_New();
  ASSERT_EQ(PyDict_SetItemString(kwargs, "b", b), 0);
  Py_DECREF(b);
  {
    decltype(kParams)::Raw raw;
    ASSERT_TRUE(kParams.bind(args, kwargs, raw));
    // With the tuple and dict emptied, only Raw's references keep a and b alive.
    Py_CLEAR(args);
    PyDict_Clear(kwargs);
    EXPECT_TRUE(alive(ref_a));
    EXPECT_TRUE(alive(ref_b));
    EXPECT_EQ(raw[2], Py_None);
  }
  // Leaving the block destroyed Raw, which released both objects.
  EXPECT_FALSE(alive(ref_a));
  EXPECT_FALSE(alive(ref_b));
  Py_DECREF(kwargs);
  Py_DECREF(ref_a);
  Py_DECREF(ref_b);
}

TEST(ConversionsTest, OverflowIsNotPrefixed) {
  static const Params<rule::Unsigned> kParams{"C.m()", {"n"}};
  PyObject* args = eval("(-1,)");
  decltype(kParams)::Raw raw;
  ASSERT_TRUE(kParams.bind(args, nullptr, raw));
  decltype(kParams)::Values values;
  EXPECT_FALSE(kParams.convert(raw, values));
  // Unlike a TypeError, an OverflowError comes through with no argument prefix.
  EXPECT_EQ(take_error().rfind("OverflowError: can't convert negative", 0), 0u);
  Py_DECREF(args);
}

// A C++ exception escaping an entry point becomes BrokenInvariant and the
// entry point's failure value: nullptr for a method, -1 for a setter.
TEST(ConversionsTest, GuardedReportsEscapingExceptionsInEitherShape) {
  // guarded catches the C++ exception, raises BrokenInvariant with its what() text and returns the
  // failure value matching the lambda's return type; a call that succeeds returns its own value.
  auto fails = [] { throw std::logic_error("invariant"); };
  EXPECT_EQ(guarded([&]() -> PyObject* {
              fails();
              return Py_None;
            }),
            nullptr);
  EXPECT_EQ(take_error(), "BrokenInvariant: invariant");
  EXPECT_EQ(guarded([&]() -> int {
              fails();
              return 0;
            }),
            -1);
  EXPECT_EQ(take_error(), "BrokenInvariant: invariant");
  EXPECT_EQ(guarded([]() -> int { return 0; }), 0);
}

}  // namespace
}  // namespace zindo::py
