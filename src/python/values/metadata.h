// The Python faces of the three optional descriptor sections: Statistics,
// Shard and ExtensionType. Each object holds one section record and never
// changes; equality and hashing are by identity.
#pragma once

#include <optional>
#include <string>

#include "core/descriptor/ext_type.h"
#include "core/descriptor/shard.h"
#include "core/descriptor/statistics.h"
#include "python/bind/bind.h"

namespace quilix::py {

PyTypeObject* statistics_type();
PyTypeObject* shard_type();
PyTypeObject* extension_type_type();

// New objects holding a copy of a section record.
Ref statistics_object(const Statistics& statistics);
Ref shard_object(const Shard& shard);
Ref extension_type_object(const ExtensionType& type);

// The record an object holds; nullopt when `o` is not of that class.
std::optional<Statistics> statistics_from_object(PyObject* o);
std::optional<Shard> shard_from_object(PyObject* o);
std::optional<ExtensionType> extension_type_from_object(PyObject* o);

// Argument conversions for Args::get<T>: an object of the class, anything
// else is a TypeError (which Args notes with the parameter's name).
template <>
Statistics from_python<Statistics>(PyObject* o);
template <>
Shard from_python<Shard>(PyObject* o);
template <>
ExtensionType from_python<ExtensionType>(PyObject* o);

// The float text of the Statistics repr: shortest round-trip form with at
// least one fractional digit, exponent form from 1e16 up and below 1e-4
// ("1e16", "2.5e-5"), and float('inf'), float('-inf'), float('nan') for the
// non-finite values, so the repr stays valid Python.
std::string format_stat_float(double value);

}  // namespace quilix::py
