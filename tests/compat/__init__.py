"""The behaviour `decimora.pySimplify` publishes: the module namespace and its
import rules, the class and its refusals of pickling and copying, the binding
and conversion of `simplify_mesh`'s arguments and their messages, its doc
string, what `setMesh` accepts and the lines and errors it refuses with, the
arrays and dtypes `getMesh` returns, the timing line.

These tests pin it word for word on purpose, so a change here is a change to
the published interface, not a refactoring: code written against the module
matches these messages and lines. The checks this module adds of its own
(face indices, row counts, `update_rate=0`, running out of memory, the type
stub) sit beside the calls they concern; their wording is ours to change.
"""
