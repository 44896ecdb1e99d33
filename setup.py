"""Build of the Tessivar extension module: the Cython layer and the C++17 core
compiled into one module."""
import glob
import os
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from Cython.Build import cythonize

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join("src", "tessivar")

core_sources = sorted(
    os.path.relpath(p, HERE)
    for p in glob.glob(os.path.join(HERE, SRC, "**", "*.cpp"), recursive=True)
    if not p.endswith(os.path.join(SRC, "Tessivar.cpp"))
)

extra_compile = os.environ.get("TESSIVAR_CFLAGS", "").split()
extra_link = os.environ.get("TESSIVAR_LDFLAGS", "").split()


class ParallelBuildExt(build_ext):
    """Compiles the sources of the module in parallel."""

    def build_extension(self, ext):
        compiler = self.compiler
        jobs = int(os.environ.get("TESSIVAR_JOBS", os.cpu_count() or 2))

        def compile_parallel(sources, output_dir=None, macros=None, include_dirs=None,
                             debug=0, extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                if obj not in build:
                    return
                src, ext_ = build[obj]
                # The generated Cython file has unused helpers; only our own
                # sources are held to -Wextra without exceptions.
                post = list(extra_postargs)
                if src.endswith("Tessivar.cpp"):
                    post += ["-Wno-unused-function", "-Wno-unused-parameter",
                             "-Wno-missing-field-initializers", "-Wno-cast-function-type",
                             # Cython's IS_UNSIGNED casts to a const element type
                             "-Wno-ignored-qualifiers"]
                compiler._compile(obj, src, ext_, cc_args, post, pp_opts)

            with ThreadPoolExecutor(max_workers=jobs) as pool:
                list(pool.map(one, objects))
            return objects

        compiler.compile = compile_parallel
        # The C compiler flag set by the interpreter's build is not valid for C++.
        for flag in ("-Wstrict-prototypes",):
            if flag in compiler.compiler_so:
                compiler.compiler_so.remove(flag)
        super().build_extension(ext)


ext = Extension(
    name="Tessivar",
    sources=[os.path.join(SRC, "Tessivar.pyx")] + core_sources,
    include_dirs=[SRC],
    language="c++",
    extra_compile_args=["-std=c++17", "-O2", "-pthread", "-Wall", "-Wextra"] + extra_compile,
    extra_link_args=["-pthread"] + extra_link,
    libraries=["armadillo"],
)

setup(
    name="Tessivar",
    version="3.9.1",
    description="Multi-touch attribution for marketing journeys",
    ext_modules=cythonize([ext], language_level=3, quiet=True),
    cmdclass={"build_ext": ParallelBuildExt},
    zip_safe=False,
)
