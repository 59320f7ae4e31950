#!/usr/bin/env python3
"""An installed libkelostream works for an application built the usual way.

Usage: check-install.py MESON BUILD_DIR CC CXX PROJECT_VERSION [CMAKE]

Installs the build into a temporary directory (so its prefix lies
somewhere no loader searches), points pkg-config at the installed
kelostream.pc (its prefix moved to where the files now are), checks that it
gives PROJECT_VERSION and that the library is installed under the file name
and soname that version makes, and builds a C and a C++ program with
`pkg-config --cflags --libs kelostream` and a C program with CMake's
find_package(kelostream). Each must link and run with nothing set in its
environment, and so must the installed kelo-ctl and kelo-sim: the libraries
find the platform's beside them, the programs find the libraries by their
own run paths. The installed GStreamer plugin, when built, loads with only
GST_PLUGIN_PATH set.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

PROGRAM = r'''
#include <kelostream.h>
#include <stdio.h>

int
main (void)
{
  GEnumClass *formats = (GEnumClass *) g_type_class_ref (KELO_TYPE_FORMAT);
  GEnumValue *h265 = g_enum_get_value_by_nick (formats, "h265");
  KeloMap *map = kelo_map_new ();
  GError *error = NULL;
  int ok;

  kelo_map_set_uint32 (map, "format", h265 ? (guint32) h265->value : 99u);
  g_set_error_literal (&error, KELO_ERROR, KELO_ERROR_CLOSED, "closed");
  ok = kelo_map_get_uint32 (map, "format", 0) == KELO_FORMAT_H265
       && kelo_error_is_expected (&error)
       && g_str_equal (g_quark_to_string (KELO_ERROR), "kelo-error-quark");
  g_clear_error (&error);
  g_object_unref (map);
  g_type_class_unref (formats);
  puts (ok ? "ok" : "wrong");
  return ok ? 0 : 1;
}
'''


def run(cmd, **kwargs):
    r = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise RuntimeError('%s failed (%d):\n%s%s' % (' '.join(cmd), r.returncode, r.stdout,
                                                      r.stderr))
    return r.stdout


# As the README tells CMake users, so that the installed program keeps the
# library's folder in its run path.
CMAKE_PROJECT = '''cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(kelostream 1.0 REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE kelostream::kelostream)
set_target_properties(app PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
install(TARGETS app)
'''

# What a program gets to run with: no LD_LIBRARY_PATH, nothing of ours.
BARE_ENV = {'PATH': '/usr/bin:/bin'}


def run_bare(program, args=()):
    r = subprocess.run([program, *args], capture_output=True, text=True, env=BARE_ENV)
    if r.returncode != 0:
        raise RuntimeError('%s does not run from the install (%d):\n%s%s' %
                           (os.path.basename(program), r.returncode, r.stdout, r.stderr))
    return r.stdout


def check_cmake(cmake, dest, prefix, cc, sanitize):
    project = os.path.join(dest, 'cmake-app')
    os.mkdir(project)
    with open(os.path.join(project, 'CMakeLists.txt'), 'w') as f:
        f.write(CMAKE_PROJECT)
    with open(os.path.join(project, 'app.c'), 'w') as f:
        f.write(PROGRAM)
    build = os.path.join(project, 'build')
    flags = ' '.join(sanitize)
    run([cmake, '-S', project, '-B', build, '-DCMAKE_PREFIX_PATH=' + dest + prefix,
         '-DCMAKE_C_COMPILER=' + cc, '-DCMAKE_C_FLAGS=' + flags,
         '-DCMAKE_EXE_LINKER_FLAGS=' + flags])
    run([cmake, '--build', build])
    installed = os.path.join(project, 'installed')
    run([cmake, '--install', build, '--prefix', installed])
    for program in (os.path.join(build, 'app'), os.path.join(installed, 'bin', 'app')):
        out = run_bare(program)
        if out.strip() != 'ok':
            raise RuntimeError('the CMake program %s printed %r' % (program, out))


def check_plugin(dest, sanitize):
    """GStreamer finds kelosrc in the installed plugin with GST_PLUGIN_PATH
    alone; the plugin finds the library by its run path."""
    plugins = glob.glob(os.path.join(dest, '**', 'gstreamer-1.0', 'libgstkelo.so'), recursive=True)
    # gst-inspect-1.0 is not built with the sanitizers and cannot load a
    # plugin that is.
    if not plugins or sanitize:
        return
    env = dict(BARE_ENV, GST_PLUGIN_PATH=os.path.dirname(plugins[0]),
               GST_REGISTRY=os.path.join(dest, 'registry.bin'))
    r = subprocess.run(['gst-inspect-1.0', 'kelosrc'], capture_output=True, text=True, env=env)
    if r.returncode != 0 or 'kelosrc' not in r.stdout:
        raise RuntimeError('the installed plugin does not load (%d):\n%s%s' %
                           (r.returncode, r.stdout, r.stderr))


def main():
    meson, build_dir, cc, cxx, project_version = sys.argv[1:6]
    cmake = sys.argv[6] if len(sys.argv) > 6 else ''
    major, minor = project_version.split('.')[:2]
    with tempfile.TemporaryDirectory() as dest:
        run([meson, 'install', '-C', build_dir, '--no-rebuild', '--quiet', '--destdir', dest])

        pcs = glob.glob(os.path.join(dest, '**', 'pkgconfig', 'kelostream.pc'), recursive=True)
        if len(pcs) != 1:
            raise RuntimeError('kelostream.pc was not installed (found %s)' % pcs)
        pc = pcs[0]
        text = open(pc).read()
        m = re.search(r'^prefix=(.*)$', text, re.M)
        if not m:
            raise RuntimeError('kelostream.pc has no prefix')
        prefix = m.group(1)
        with open(pc, 'w') as f:
            f.write(text.replace('prefix=' + prefix, 'prefix=' + dest + prefix, 1))

        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc))
        flags = run(['pkg-config', '--cflags', '--libs', 'kelostream'], env=env).split()
        modversion = run(['pkg-config', '--modversion', 'kelostream'], env=env).strip()
        if modversion != project_version:
            raise RuntimeError('kelostream.pc says version %s, not %s' % (modversion, project_version))
        libdirs = [f[2:] for f in flags if f.startswith('-L')]
        if not any(d.startswith(dest) for d in libdirs):
            raise RuntimeError('pkg-config does not point into the install: %s' % flags)
        for libdir in libdirs:
            for name in ['libkelostream.so.%s.%s' % (major, minor), 'libkelostream.so.%s' % major]:
                if not os.path.exists(os.path.join(libdir, name)):
                    raise RuntimeError('%s is not installed in %s' % (name, libdir))
        includes = [f[2:] for f in flags if f.startswith('-I') and f.startswith('-I' + dest)]
        if not any(os.path.exists(os.path.join(d, 'kelostream.h')) for d in includes):
            raise RuntimeError('kelostream.h is not under the installed include path')

        # A sanitizer build needs the application built the same way, so
        # that the sanitizer's runtime is loaded first.
        needed = run(['readelf', '-d', os.path.join(libdirs[0], 'libkelostream.so.%s' % major)])
        sanitize = [flag for runtime, flag in [('libasan', '-fsanitize=address'),
                                               ('libubsan', '-fsanitize=undefined')]
                    if runtime in needed]
        flags += sanitize

        env.pop('LD_LIBRARY_PATH', None)
        for compiler, name in [(cc, 'app.c'), (cxx, 'app.cpp')]:
            source = os.path.join(dest, name)
            with open(source, 'w') as f:
                f.write(PROGRAM)
            program = os.path.join(dest, name + '.bin')
            run([compiler, source, '-o', program, *flags], env=env)
            out = run_bare(program)
            if out.strip() != 'ok':
                raise RuntimeError('%s printed %r' % (name, out))

        bindir = os.path.join(dest + prefix, 'bin')
        for tool in ['kelo-ctl', 'kelo-sim']:
            out = run_bare(os.path.join(bindir, tool), ['--help'])
            if 'Usage' not in out:
                raise RuntimeError('%s --help printed %r' % (tool, out))

        check_plugin(dest, sanitize)
        if cmake:
            check_cmake(cmake, dest, prefix, cc, sanitize)
            print('installed library links and runs from C, C++ and a CMake project; '
                  'the installed programs start')
        else:
            print('installed library links and runs from C and C++; the installed '
                  'programs start; no cmake, so the CMake package is not checked')
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except RuntimeError as e:
        print('FAIL: %s' % e)
        sys.exit(1)
