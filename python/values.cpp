// Element types as NumPy dtypes, values NumPy hands in, and names.
#include "binding.h"

#include <stdint.h>

namespace pelxapy {

namespace {

// NumPy's names of the element types, by code.
const char* const kDtypeNames[ZnPrimType::NUM_TYPES] = {"uint8",   "int16",     "int32", "float32",
                                                        "float64", "complex64", "S1",    "uint16"};

const char* const kStorableTypes = "uint8, int16, uint16, int32, float32, float64 or complex64";

}  // namespace

py::object dtypeOf(int primType)
{
    if (primType < 0 || primType >= ZnPrimType::NUM_TYPES) return py::none();
    return py::dtype(kDtypeNames[primType]);
}

int primTypeOf(const py::dtype& dtype)
{
    const char kind = dtype.kind();
    const py::ssize_t size = dtype.itemsize();
    if (kind == 'u' && size == 1) return ZnPrimType::UINT8;
    if (kind == 'i' && size == 2) return ZnPrimType::INT16;
    if (kind == 'u' && size == 2) return ZnPrimType::UINT16;
    if (kind == 'i' && size == 4) return ZnPrimType::INT32;
    if (kind == 'f' && size == 4) return ZnPrimType::FLOAT32;
    if (kind == 'f' && size == 8) return ZnPrimType::FLOAT64;
    if (kind == 'c' && size == 8) return ZnPrimType::COMPLEX;
    return -1;
}

py::array storable(const py::handle& values, const std::string& what)
{
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("asarray")(values);
    py::dtype dtype = a.dtype();
    if (!dtype.attr("isnative").cast<bool>()) {
        a = a.attr("astype")(dtype.attr("newbyteorder")("="));
        dtype = a.dtype();
    }
    if (primTypeOf(dtype) >= 0) return a;
    const char kind = dtype.kind();
    if (kind == 'b' || kind == 'i' || kind == 'u') {
        // Python's ints arrive as int64: take them whenever nothing is lost.
        if (a.size() > 0) {
            py::int_ low = a.attr("min")(), high = a.attr("max")();
            if (low < py::int_(INT32_MIN) || high > py::int_(INT32_MAX))
                throw py::value_error(what + ": integer values beyond the int32 range have no PelxaMesh type");
        }
        return a.attr("astype")("int32");
    }
    if (kind == 'f' && dtype.itemsize() == 2) return a.attr("astype")("float32");
    throw py::type_error(what + ": dtype " + py::str(dtype).cast<std::string>() + " has no PelxaMesh type (" +
                         kStorableTypes + ")");
}

std::vector<py::ssize_t> layoutStrides(const std::vector<py::ssize_t>& dims, py::ssize_t components,
                                       py::ssize_t itemSize)
{
    std::vector<py::ssize_t> strides;
    py::ssize_t stride = components * itemSize;
    for (py::ssize_t n : dims) {
        strides.push_back(stride);
        stride *= n;
    }
    if (components != 1) strides.push_back(itemSize);
    return strides;
}

bool isHeaderName(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    // The parameter tree's check applies the same rule to names as the
    // header writer does, through the exported API. A bare name (an int
    // without values) is the probe, since only values make reading
    // capitalise a name.
    VoParamBundle probe;
    probe.insert(new VoParameter(name.c_str(), 0, (const int*)nullptr), 1);
    return probe.printable();
}

}  // namespace pelxapy
