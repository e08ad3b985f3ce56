"""Builds the kesp-ipc wheel and sdist with the standard library alone.

pip builds a pyproject package in an isolated environment into which it
installs the backend's requirements from the package index. This backend has
none, so `pip install ./clients/python` works without network and without
setuptools or wheel. It reads the [project] table of pyproject.toml (name,
description, requires-python, scripts), takes the version from
kesp_ipc/__init__.py's __version__ (the one source of it for the package;
pyproject.toml declares it dynamic) and packs the kesp_ipc package: a wheel is a zip of the package files plus a .dist-info folder with
METADATA, WHEEL, entry_points.txt and RECORD (each file's sha256 and size).
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import tomllib
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "kesp_ipc"


def _version():
    with open(os.path.join(_ROOT, _PACKAGE, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.MULTILINE)
    if not found:
        raise RuntimeError("%s/__init__.py has no __version__ line" % _PACKAGE)
    return found.group(1)


def _project():
    with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    if project.get("dynamic") != ["version"] or "version" in project:
        raise RuntimeError("pyproject.toml must declare the version dynamic: it is kesp_ipc.__version__")
    return dict(project, version=_version())


def _dist_name(project):
    return "%s-%s" % (project["name"].replace("-", "_"), project["version"])


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project.get("description", "")]
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    return ("\n".join(lines) + "\n").encode()


def _entry_points(project):
    scripts = project.get("scripts", {})
    if not scripts:
        return None
    return ("[console_scripts]\n" + "".join("%s = %s\n" % kv for kv in sorted(scripts.items()))).encode()


def _package_files():
    folder = os.path.join(_ROOT, _PACKAGE)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            with open(os.path.join(folder, name), "rb") as f:
                yield "%s/%s" % (_PACKAGE, name), f.read()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (path, digest, len(data))


def _dist_info(project):
    info = _dist_name(project) + ".dist-info"
    files = [(info + "/METADATA", _metadata(project)),
             (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: kesp_wheel\nRoot-Is-Purelib: true\n"
                               b"Tag: py3-none-any\n")]
    entry_points = _entry_points(project)
    if entry_points:
        files.append((info + "/entry_points.txt", entry_points))
    return info, files


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info, files = _dist_info(_project())
    for path, data in files:
        target = os.path.join(metadata_directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    info, meta = _dist_info(project)
    name = _dist_name(project) + "-py3-none-any.whl"
    files = list(_package_files()) + meta
    record = "".join(_record_line(path, data) for path, data in files) + info + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files + [(info + "/RECORD", record.encode())]:
            wheel.writestr(zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0)), data)
    return name


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = _dist_name(project)
    name = base + ".tar.gz"
    sources = ["pyproject.toml", "README.md", "build_backend/kesp_wheel.py"] + [p for p, _ in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for path in sources:
            sdist.add(os.path.join(_ROOT, path), arcname="%s/%s" % (base, path))
        info = tarfile.TarInfo(base + "/PKG-INFO")
        metadata = _metadata(project)
        info.size = len(metadata)
        sdist.addfile(info, io.BytesIO(metadata))
    return name
