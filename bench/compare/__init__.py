"""Side-by-side benchmark of decimora against other mesh simplifiers.

Install the peers first (the benchmark installs nothing):

    pip install -r bench/requirements.txt

On a bare Debian machine open3d also needs a system library it does not bring:
`apt-get install libusb-1.0-0` (else its import fails with libusb-1.0.so.0).

Then measure an installed decimora, or a build directory of your own put
first on PYTHONPATH, from the top of the checkout:

    python -m bench.compare --quick                  # smoke run
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench
    PYTHONPATH=build-bench python -m bench.compare   # full run

Each input (``inputs``) is reduced to 50%, 10% and 1% of its triangles by
every column (``columns``): decimora's ``pySimplify`` at each --threads count,
each --decimora-variant of ``decimora_tools.simplify`` at each count, and the
peers meshoptimizer, Open3D, PyMeshLab and vtk (``runners`` says what each one
calls and times). Every column runs in a worker process of its own, and every
measurement in a child forked from it (``worker``, ``measure``). Runs rotate
between the columns and repeat (``run``). The error of every result against
its input (``error``) is measured after all timing, in parallel. A scaling
series follows: decimora's columns and meshoptimizer to 10% on a noisy torus
of each --scaling size and two subdivided-bunny families.

Results go to bench/results/ (or --out): results.json, results.md (``report``)
and PNG plots (``plots``).

With --attributes the inputs are textured and coloured meshes
(``bench.textured_inputs``), the decimora variants, meshoptimizer and
PyMeshLab carry the attribute (``attributed``), and the error pass adds the
attribute error of ``bench.attribute_error`` (texels, 8-bit levels); results
go to bench/results/attributes/compare/:

    python -m bench.compare --attributes --decimora-variant attributes --threads 1,4
"""

from .columns import parse_thread_counts

__all__ = ["parse_thread_counts"]
