#!/usr/bin/env python3
"""Writes the end-effector tool meshes of this folder as binary STL (metres,
z along the tool axis, the mounting face at z = 0 on the flange):
  gripper.stl  a two-finger gripper: mounting plate, body and two fingers
  brush.stl    a cleaning brush: mounting plate, handle and a bristle head
Run it from anywhere; the files land beside this script."""
import math
import os
import struct


def box(cx, cy, cz, sx, sy, sz):
    hx, hy, hz = sx / 2, sy / 2, sz / 2
    v = [(cx + dx * hx, cy + dy * hy, cz + dz * hz)
         for dx in (-1, 1) for dy in (-1, 1) for dz in (-1, 1)]
    # vertex index = 4*(dx>0) + 2*(dy>0) + (dz>0); faces wound outwards
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = []
    for a, b, c, d in quads:
        tris.append((v[a], v[b], v[c]))
        tris.append((v[a], v[c], v[d]))
    return tris


def cylinder(cx, cy, z0, z1, r, n=24):
    tris = []
    ring = [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]
    for i in range(n):
        (x0, y0), (x1, y1) = ring[i], ring[(i + 1) % n]
        tris.append(((x0, y0, z0), (x1, y1, z0), (x1, y1, z1)))
        tris.append(((x0, y0, z0), (x1, y1, z1), (x0, y0, z1)))
        tris.append(((cx, cy, z0), (x1, y1, z0), (x0, y0, z0)))
        tris.append(((cx, cy, z1), (x0, y0, z1), (x1, y1, z1)))
    return tris


def normal(t):
    (ax, ay, az), (bx, by, bz), (cx, cy, cz) = t
    ux, uy, uz = bx - ax, by - ay, bz - az
    vx, vy, vz = cx - ax, cy - ay, cz - az
    nx, ny, nz = uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx
    length = math.sqrt(nx * nx + ny * ny + nz * nz) or 1.0
    return nx / length, ny / length, nz / length


def write(path, name, tris):
    with open(path, "wb") as f:
        header = ("zek tool mesh: " + name).encode().ljust(80, b" ")
        f.write(header[:80])
        f.write(struct.pack("<I", len(tris)))
        for t in tris:
            f.write(struct.pack("<3f", *normal(t)))
            for p in t:
                f.write(struct.pack("<3f", *p))
            f.write(struct.pack("<H", 0))


def gripper():
    tris = box(0, 0, 0.006, 0.08, 0.08, 0.012)          # mounting plate
    tris += box(0, 0, 0.047, 0.07, 0.05, 0.07)           # body with the drive
    tris += box(-0.027, 0, 0.082, 0.016, 0.05, 0.006)    # finger rails
    tris += box(0.027, 0, 0.082, 0.016, 0.05, 0.006)
    tris += box(-0.027, 0, 0.125, 0.012, 0.022, 0.08)    # fingers
    tris += box(0.027, 0, 0.125, 0.012, 0.022, 0.08)
    return tris


def brush():
    tris = cylinder(0, 0, 0.0, 0.01, 0.035)              # mounting plate
    tris += cylinder(0, 0, 0.01, 0.16, 0.014)            # handle
    tris += box(0, 0, 0.175, 0.12, 0.05, 0.03)           # head
    tris += box(0, 0, 0.21, 0.11, 0.04, 0.04)            # bristle block
    return tris


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, "gripper.stl"), "gripper", gripper())
    write(os.path.join(here, "brush.stl"), "brush", brush())
