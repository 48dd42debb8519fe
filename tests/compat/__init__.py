"""The behaviour `decimora.pySimplify` publishes: the module namespace and its
import rules, the class, the exact messages and refusal lines, the binding and
conversion of `simplify_mesh`'s arguments, its doc string, the arrays and dtypes
`getMesh` returns, the timing line.

These tests pin it word for word on purpose, so a change here is a change to
the published interface, not a refactoring: callers match these messages and
lines, and code written against the module relies on them.
"""
