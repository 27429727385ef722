"""A plain numpy model of one solver time step on a periodic grid, in float64.

Written from the description of the two update kernels and the stencil, not
from the toolkit: it lets the tests measure what a set of maps does to a
wave.  A field of ny = 1 rows is y-uniform, which turns the model into 1-D.
Step order as in the solver: hard sources and zero points, velocity update
with its memory variables, pressure update with its memory variables.
"""

from __future__ import annotations

import numpy as np


def _shift(field, dx=0, dy=0):
    """field(X + dx, Y + dy) on the periodic grid."""
    return np.roll(field, (-dx, -dy), axis=(0, 1))


def forward_derivatives(f, axial, transverse, h):
    sx = np.zeros_like(f)
    sy = np.zeros_like(f)
    for n, c in enumerate(axial, start=1):
        sx += c * (_shift(f, n, 0) - _shift(f, -n + 1, 0))
        sy += c * (_shift(f, 0, n) - _shift(f, 0, -n + 1))
    tx = (_shift(f, 1, 1) - _shift(f, 0, 1)) + _shift(f, 1, -1) - _shift(f, 0, -1)
    ty = (_shift(f, 1, 1) - _shift(f, 1, 0)) + _shift(f, -1, 1) - _shift(f, -1, 0)
    return (sx + transverse * tx) / h, (sy + transverse * ty) / h


def backward_derivatives(fx, fy, axial, transverse, h):
    sx = np.zeros_like(fx)
    sy = np.zeros_like(fy)
    for n, c in enumerate(axial, start=1):
        sx += c * (_shift(fx, n - 1, 0) - _shift(fx, -n, 0))
        sy += c * (_shift(fy, 0, n - 1) - _shift(fy, 0, -n))
    tx = (_shift(fx, 0, 1) - _shift(fx, -1, 1)) + _shift(fx, 0, -1) - _shift(fx, -1, -1)
    ty = (_shift(fy, 1, 0) - _shift(fy, 1, -1)) + _shift(fy, -1, 0) - _shift(fy, -1, -1)
    return (sx + transverse * tx) / h, (sy + transverse * ty) / h


class KernelModel:
    """State and maps of a periodic grid; ``maps`` holds rho, K, beta and the ten memory maps (arrays or scalars).

    ``axial`` holds c_1..c_8, each a number or a map of the grid; ``transverse`` likewise.
    """

    def __init__(self, shape, h, dt, axial, transverse, **maps):
        self.h, self.dt = h, dt
        self.axial, self.transverse = np.asarray(axial, dtype=float), np.asarray(transverse, dtype=float)
        defaults = dict(rho=1000.0, K=1000.0 * 1500.0**2, beta=0.5, kappax=1.0, kappau=1.0)
        for side in "xu":
            for j in "12":
                defaults[f"apml{side}{j}"] = 0.0
                defaults[f"bpml{side}{j}"] = 0.0
        defaults.update(maps)
        self.maps = {k: np.broadcast_to(np.asarray(v, dtype=float), shape) for k, v in defaults.items()}
        self.p = np.zeros(shape)
        self.vx = np.zeros(shape)
        self.vy = np.zeros(shape)
        self.memory = {name: np.zeros(shape) for name in ("px1", "px2", "py1", "py2", "ux1", "ux2", "uy1", "uy2")}

    def step(self, sources=None, values=None):
        """Advance one step; ``sources`` (tuple of index arrays) get ``values`` imposed first."""
        m, mem = self.maps, self.memory
        if sources is not None:
            self.p[sources] = values
        dx, dy = forward_derivatives(self.p, self.axial, self.transverse, self.h)
        mem["px1"] = mem["px1"] * m["bpmlx1"] + m["apmlx1"] * dx
        mem["px2"] = mem["px2"] * m["bpmlx2"] + m["apmlx2"] * dx
        mem["py1"] = mem["py1"] * m["bpmlx1"] + m["apmlx1"] * dy
        mem["py2"] = mem["py2"] * m["bpmlx2"] + m["apmlx2"] * dy
        w = (self.dt / m["rho"]) / (1.0 + self.p / m["K"])
        self.vx = self.vx - (dx / m["kappax"] + mem["px1"] + mem["px2"]) * w
        self.vy = self.vy - (dy / m["kappax"] + mem["py1"] + mem["py2"]) * w
        dx, dy = backward_derivatives(self.vx, self.vy, self.axial, self.transverse, self.h)
        mem["ux1"] = mem["ux1"] * m["bpmlu1"] + m["apmlu1"] * dx
        mem["ux2"] = mem["ux2"] * m["bpmlu2"] + m["apmlu2"] * dx
        mem["uy1"] = mem["uy1"] * m["bpmlu1"] + m["apmlu1"] * dy
        mem["uy2"] = mem["uy2"] * m["bpmlu2"] + m["apmlu2"] * dy
        divergence = dx / m["kappau"] + dy / m["kappau"] + mem["ux1"] + mem["ux2"] + mem["uy1"] + mem["uy2"]
        self.p = self.p - self.dt * m["K"] * divergence * (1.0 + (1.0 - 2.0 * m["beta"]) * self.p / m["K"])
