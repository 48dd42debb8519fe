"""A local file system behind the URL scheme flaky:// whose reads of files named
retry-* fail once and of files named broken-* fail always, as unreliable
shared storage does. Workers import it by name (it must be on their path)."""
import os

from fsspec.implementations.local import LocalFileSystem


class FlakyFileSystem(LocalFileSystem):
    protocol = ("flaky",)

    @classmethod
    def _strip_protocol(cls, path):
        if isinstance(path, str) and path.startswith("flaky://"):
            path = path[len("flaky://"):]
        return super()._strip_protocol(path)

    def unstrip_protocol(self, name):
        return "flaky://" + self._strip_protocol(name)

    def cat_file(self, path, start=None, end=None, **kwargs):
        path = self._strip_protocol(path)
        name = os.path.basename(path)
        if name.startswith("broken-"):
            raise OSError(f"flaky storage: {name} is unavailable")
        if name.startswith("retry-"):
            seen = path + ".seen"
            if not os.path.exists(seen):
                open(seen, "w").close()
                raise OSError(f"flaky storage: {name} timed out")
        return super().cat_file(path, start=start, end=end, **kwargs)


def register():
    import fsspec

    fsspec.register_implementation("flaky", FlakyFileSystem, clobber=True)
