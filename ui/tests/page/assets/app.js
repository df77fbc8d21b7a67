// Marks that a script file of the page ran under the page's policy.
document.body.dataset.scriptRan = "yes";
