#!/usr/bin/python3
"""A plain PyTorch PPO on the balance task (cart-pole), at the settings of the
README example, for side-by-side timing with `zorvan train` (see
bench/compare_peer.sh). One process: the environments step in lock-step on
the main thread with one batched forward per step, then the learner runs.

Dynamics, as in examples/balance/cartpole_physics.h and balance_sim.cpp:
  gravity 9.8, cart mass 1.0, pole mass 0.1, half pole length 0.5, force 10,
  Euler steps of tau 0.02 s; start state uniform in [-0.05, 0.05]^4; the
  episode ends when |x| > 2.4 or |theta| > 12 degrees, or after 500 steps;
  reward 1 per step. The step limit ends an episode as a termination, as our
  simulator reports it (no bootstrap from the value of the last state).
  Observations (x, x_dot, theta, theta_dot) reach the networks as float32,
  unnormalised (the example's sensors have no normaliser).

Settings mirrored (examples/balance/balance_agent.json, the defaults of
src/zorvan_rl/ppo_config.h, src/zorvan_core/skill_config.h and the module the
trainer builds, TorchActionMask of src/zorvan_train/model/brainform.cpp):
  networks         separate actor and critic MLPs, hidden [64, 64] (fc_layers),
                   tanh; every linear layer, the policy and value heads
                   included, orthogonal(sqrt 2), biases 0 (the module
                   re-initialises all its linear layers so; --head-gains
                   sets the two heads' gains apart, e.g. "0.01 1.0")
  runners / envs   2 runners (resources.workers) x 1 env each
  fragment         "auto": 4000 / 2 = 2000 steps per env and cycle;
                   batch_mode truncate_episodes (episodes run on across
                   cycles; a fragment's unfinished trajectory bootstraps from
                   the value of its next state)
  train batch      4000 steps per cycle (train_batch_size)
  minibatch        128 (sgd_minibatch_size), the last one of an epoch 32 rows
  epochs           30 (num_sgd_iter), reshuffled every epoch
  optimiser        Adam, lr 0.0003 (learning_rate), eps 1e-8
  gamma / lambda   0.99 / 1.0 (GAE per trajectory)
  advantages       standardised over the whole batch: (a - mean) / max(std, 1e-4)
  clip_param       0.3 (policy ratio)
  value loss       squared error clamped at vf_clip_param 10.0, vf_loss_coeff 1.0
  entropy_coeff    0.0
  KL               use_kl_loss, KL(sampling policy || current) in the loss,
                   kl_coeff 0.2 to start, kl_target 0.01; after each cycle the
                   coefficient x1.5 when the mean minibatch KL > 2 x target,
                   x0.5 when < 0.5 x target
  grad clip        none (grad_clip unset)
  exploration      actions sampled from the categorical policy
  reward mean      over the 100 most recent finished episodes
  cycles           100 (zorvan train's default --cycles)

One line per cycle on stderr, in the form of zorvan's progress line:
  [balance][Peer] Training (n/N): Δt: 1.62s | Reward Mean: 241.600 | Max: … | Min: …
"""

import argparse
import math
import os
import sys
import time
from collections import deque

import numpy as np
import torch
from torch import nn


class Balance:
    """Cart-pole with Euler integration; one instance per environment."""

    GRAVITY = 9.8
    MASSCART = 1.0
    MASSPOLE = 0.1
    TOTAL_MASS = MASSCART + MASSPOLE
    LENGTH = 0.5  # half the pole's length
    POLEMASS_LENGTH = MASSPOLE * LENGTH
    FORCE_MAG = 10.0
    TAU = 0.02
    X_THRESHOLD = 2.4
    THETA_THRESHOLD = 12.0 * 2.0 * math.pi / 360.0
    RESET_BOUND = 0.05
    MAX_STEPS = 500

    def __init__(self, rng):
        self.rng = rng
        self.state = (0.0, 0.0, 0.0, 0.0)
        self.steps = 0

    def reset(self):
        b = self.RESET_BOUND
        self.state = tuple(float(v) for v in self.rng.uniform(-b, b, 4))
        self.steps = 0
        return self.state

    def step(self, action):
        """Returns (state, reward, done)."""
        x, x_dot, theta, theta_dot = self.state
        force = self.FORCE_MAG if action == 1 else -self.FORCE_MAG
        costheta = math.cos(theta)
        sintheta = math.sin(theta)
        temp = (force + self.POLEMASS_LENGTH * theta_dot * theta_dot * sintheta) / self.TOTAL_MASS
        thetaacc = (self.GRAVITY * sintheta - costheta * temp) / (
            self.LENGTH * (4.0 / 3.0 - self.MASSPOLE * costheta * costheta / self.TOTAL_MASS))
        xacc = temp - self.POLEMASS_LENGTH * thetaacc * costheta / self.TOTAL_MASS
        x += self.TAU * x_dot
        x_dot += self.TAU * xacc
        theta += self.TAU * theta_dot
        theta_dot += self.TAU * thetaacc
        self.state = (x, x_dot, theta, theta_dot)
        self.steps += 1
        fell = (x < -self.X_THRESHOLD or x > self.X_THRESHOLD
                or theta < -self.THETA_THRESHOLD or theta > self.THETA_THRESHOLD)
        return self.state, 1.0, fell or self.steps >= self.MAX_STEPS


def mlp(sizes, out_dim, out_gain):
    layers = []
    for a, b in zip(sizes[:-1], sizes[1:]):
        lin = nn.Linear(a, b)
        nn.init.orthogonal_(lin.weight, math.sqrt(2.0))
        nn.init.zeros_(lin.bias)
        layers += [lin, nn.Tanh()]
    head = nn.Linear(sizes[-1], out_dim)
    nn.init.orthogonal_(head.weight, out_gain)
    nn.init.zeros_(head.bias)
    return nn.Sequential(*layers, head)


class ActorCritic(nn.Module):
    def __init__(self, obs_dim, n_actions, hiddens, pi_gain, vf_gain):
        super().__init__()
        sizes = [obs_dim] + list(hiddens)
        self.pi = mlp(sizes, n_actions, pi_gain)
        self.vf = mlp(sizes, 1, vf_gain)

    def forward(self, obs):
        return self.pi(obs), self.vf(obs).squeeze(-1)


class Rollouts:
    """Steps the environments for one fragment each and keeps their state
    (episodes in progress) from one cycle to the next."""

    def __init__(self, n_envs, fragment, seed):
        rng = np.random.default_rng(seed)
        self.envs = [Balance(np.random.default_rng(rng.integers(1 << 63))) for _ in range(n_envs)]
        self.obs = np.array([e.reset() for e in self.envs], dtype=np.float32)
        self.ep_reward = [0.0] * n_envs
        self.fragment = fragment
        t, n = fragment, n_envs
        self.b_obs = np.zeros((t, n, 4), dtype=np.float32)
        self.b_act = np.zeros((t, n), dtype=np.int64)
        self.b_logp = np.zeros((t, n), dtype=np.float32)
        self.b_logits = np.zeros((t, n, 2), dtype=np.float32)
        self.b_val = np.zeros((t, n), dtype=np.float32)
        self.b_rew = np.zeros((t, n), dtype=np.float32)
        self.b_done = np.zeros((t, n), dtype=np.bool_)

    @torch.no_grad()
    def sample(self, model):
        """Fills the buffers; returns the rewards of the episodes finished and
        the value of each env's next state (the bootstrap of a cut fragment)."""
        finished = []
        for t in range(self.fragment):
            obs_t = torch.from_numpy(self.obs)
            logits, values = model(obs_t)
            logp_all = torch.log_softmax(logits, -1)
            actions = torch.multinomial(logp_all.exp(), 1).squeeze(-1)
            self.b_obs[t] = self.obs
            self.b_act[t] = actions.numpy()
            self.b_logp[t] = logp_all.gather(-1, actions.unsqueeze(-1)).squeeze(-1).numpy()
            self.b_logits[t] = logits.numpy()
            self.b_val[t] = values.numpy()
            for i, env in enumerate(self.envs):
                state, reward, done = env.step(int(self.b_act[t, i]))
                self.b_rew[t, i] = reward
                self.b_done[t, i] = done
                self.ep_reward[i] += reward
                if done:
                    finished.append(self.ep_reward[i])
                    self.ep_reward[i] = 0.0
                    state = env.reset()
                self.obs[i] = state
        _, last_values = model(torch.from_numpy(self.obs))
        return finished, last_values.numpy()


def advantages_and_targets(rew, val, done, last_val, gamma, lam):
    """GAE per trajectory (time-major arrays [T, envs])."""
    adv = np.zeros_like(rew, dtype=np.float64)
    gae = np.zeros(rew.shape[1])
    next_val = last_val.astype(np.float64)
    for t in range(rew.shape[0] - 1, -1, -1):
        alive = 1.0 - done[t]
        delta = rew[t] + gamma * next_val * alive - val[t]
        gae = delta + gamma * lam * alive * gae
        adv[t] = gae
        next_val = val[t]
    return adv, adv + val


def ppo_update(model, optimizer, batch, cfg, kl_coeff):
    """30 epochs of minibatch updates; returns the mean KL over the minibatches."""
    obs, act, old_logp, old_logits, adv, targets = batch
    n = obs.shape[0]
    kls = []
    for _ in range(cfg.epochs):
        order = torch.randperm(n)
        for s in range(0, n, cfg.minibatch):
            idx = order[s:s + cfg.minibatch]
            logits, values = model(obs[idx])
            logp_all = torch.log_softmax(logits, -1)
            logp = logp_all.gather(-1, act[idx].unsqueeze(-1)).squeeze(-1)
            ratio = torch.exp(logp - old_logp[idx])
            a = adv[idx]
            surrogate = torch.min(a * ratio, a * torch.clamp(ratio, 1.0 - cfg.clip, 1.0 + cfg.clip))
            vf_loss = torch.clamp((values - targets[idx]).pow(2), 0.0, cfg.vf_clip)
            old_logp_all = torch.log_softmax(old_logits[idx], -1)
            kl = (old_logp_all.exp() * (old_logp_all - logp_all)).sum(-1).mean()
            loss = (-surrogate + cfg.vf_coeff * vf_loss).mean() + kl_coeff * kl
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            kls.append(kl.item())
    return sum(kls) / len(kls)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cycles", type=int, default=100)
    p.add_argument("--stop-reward", type=float, default=475.0,
                   help="stop after the cycle whose 100-episode reward mean reaches this")
    p.add_argument("--threads", type=int, default=0,
                   help="torch threads (default: the CPUs this process may run on)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--envs", type=int, default=2)
    p.add_argument("--train-batch", type=int, default=4000)
    p.add_argument("--minibatch", type=int, default=128)
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--lr", type=float, default=3e-4)
    p.add_argument("--gamma", type=float, default=0.99)
    p.add_argument("--lam", type=float, default=1.0)
    p.add_argument("--clip", type=float, default=0.3)
    p.add_argument("--vf-clip", type=float, default=10.0)
    p.add_argument("--vf-coeff", type=float, default=1.0)
    p.add_argument("--kl-coeff", type=float, default=0.2)
    p.add_argument("--kl-target", type=float, default=0.01)
    p.add_argument("--hiddens", type=int, nargs="+", default=[64, 64])
    p.add_argument("--head-gains", type=float, nargs=2, default=[math.sqrt(2.0)] * 2, metavar=("PI", "VF"),
                   help="orthogonal gains of the policy and value heads (default: sqrt 2, as the hidden layers)")
    cfg = p.parse_args()
    for name in ("cycles", "envs", "train_batch", "minibatch", "epochs"):
        if getattr(cfg, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1, got {getattr(cfg, name)}")
    if cfg.threads < 0:
        p.error(f"--threads must be 0 (the CPU count) or more, got {cfg.threads}")
    return cfg


def main():
    cfg = parse_args()
    threads = cfg.threads or len(os.sched_getaffinity(0))
    torch.set_num_threads(threads)
    seed = cfg.seed if cfg.seed is not None else int.from_bytes(os.urandom(8), "little") >> 1
    torch.manual_seed(seed)

    model = ActorCritic(4, 2, cfg.hiddens, *cfg.head_gains)
    optimizer = torch.optim.Adam(model.parameters(), lr=cfg.lr, eps=1e-8)
    fragment = max(1, cfg.train_batch // cfg.envs)
    rollouts = Rollouts(cfg.envs, fragment, seed)
    window = deque(maxlen=100)
    kl_coeff = cfg.kl_coeff
    print(f"peer: torch {torch.__version__}, {threads} thread(s), {cfg.envs} envs x {fragment} steps per cycle, "
          f"seed {seed}", file=sys.stderr, flush=True)

    for cycle in range(1, cfg.cycles + 1):
        t0 = time.perf_counter()
        finished, last_val = rollouts.sample(model)
        window.extend(finished)
        adv, targets = advantages_and_targets(rollouts.b_rew, rollouts.b_val, rollouts.b_done, last_val,
                                              cfg.gamma, cfg.lam)
        # Env after env, as the runners' fragments are joined.
        def flat(a):
            return torch.from_numpy(np.ascontiguousarray(np.swapaxes(a, 0, 1)).reshape(-1, *a.shape[2:]))
        adv = flat(adv)
        adv = ((adv - adv.mean()) / adv.std(unbiased=False).clamp_min(1e-4)).float()
        batch = (flat(rollouts.b_obs), flat(rollouts.b_act), flat(rollouts.b_logp), flat(rollouts.b_logits),
                 adv, flat(targets).float())
        mean_kl = ppo_update(model, optimizer, batch, cfg, kl_coeff)
        if mean_kl > 2.0 * cfg.kl_target:
            kl_coeff *= 1.5
        elif mean_kl < 0.5 * cfg.kl_target:
            kl_coeff *= 0.5
        dt = time.perf_counter() - t0
        mean = sum(window) / len(window) if window else float("nan")
        hi = max(window) if window else float("nan")
        lo = min(window) if window else float("nan")
        print(f"[balance][Peer] Training ({cycle}/{cfg.cycles}): Δt: {dt:.2f}s | Reward Mean: {mean:.3f} | "
              f"Max: {hi:.3f} | Min: {lo:.3f} | KL: {mean_kl:.4f} | KL coeff: {kl_coeff:.4f}",
              file=sys.stderr, flush=True)
        if mean >= cfg.stop_reward:
            break


if __name__ == "__main__":
    main()
