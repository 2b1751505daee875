// Operator registration and the (empty) Python module. Loading the shared
// library registers the operators; importing the module is what loads it.
#include <Python.h>

#include <torch/library.h>

#include "torch-ext/torch_binding.h"

TORCH_LIBRARY(_quantization_wexa_h4tz8qmw2xre6, m)
{
    MW_REGISTER_OPERATORS(m);
}

static struct PyModuleDef mw_module_def = {
    PyModuleDef_HEAD_INIT,
    "_quantization_wexa_h4tz8qmw2xre6",  // m_name
    nullptr,                             // m_doc
    0,                                   // m_size
    nullptr,                             // m_methods
    nullptr,                             // m_slots
    nullptr,                             // m_traverse
    nullptr,                             // m_clear
    nullptr,                             // m_free
};

// 3 is the stable-ABI API version.
PyMODINIT_FUNC PyInit__quantization_wexa_h4tz8qmw2xre6(void)
{
    return PyModule_Create2(&mw_module_def, 3);
}
