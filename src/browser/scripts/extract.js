(function(){var cfg=JSON.parse(__SPEC__);
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
function one(root,f){var el=root.querySelector(f.selector);if(!el)return null;if(f.attr)return el.getAttribute(f.attr);return txt(el);}
function row(root){var o={};cfg.fields.forEach(function(f){o[f.name]=one(root,f);});return o;}
if(cfg.container){var els=Array.prototype.slice.call(document.querySelectorAll(cfg.container));if(cfg.limit)els=els.slice(0,cfg.limit);return els.map(row);}
return row(document);})()
